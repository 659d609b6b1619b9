// A library that looks like a procedure module but whose image information record is
// damaged in one way (FAKE_DAMAGE 1: wrong text, 2: wrong marker); the runner must refuse it.
#include <cstdint>
#include <cstring>

#include "qor/abi/image_records.h"

namespace {
ImageInformation g_image;
}

extern "C" __attribute__((visibility("default"))) ImageInformation* mcn_main(void*, void*) {
  std::memset(&g_image, 0, sizeof g_image);
  std::memcpy(g_image.text, FAKE_DAMAGE == 1 ? "QOR_Image_Informatio?" : kImageInformationText, 22);
  g_image.marker = FAKE_DAMAGE == 2 ? 0xDEADBEEF : kImageInformationMarker;
  return &g_image;
}

extern "C" __attribute__((visibility("default"))) std::int32_t zqvercn1(std::uint64_t*) { return 0; }
