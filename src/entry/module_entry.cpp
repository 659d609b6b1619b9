// The module's exported entries and the records the host reads: mcn_main (stores what the
// host hands over, installs the floating-point error path, returns the image information),
// zqvercn1 (copies the 26-word version record) and the image, descriptor and version records.
#include <cstdint>
#include <cstring>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/structured_exception_path.h"
#include "qor/abi/image_records.h"

namespace {

// zqvercn1 hands out the addresses of these texts, so they need static storage that lasts as long
// as the module.
constexpr char kReleaseStamp[] = "T1.0";
constexpr char kBranch[] = "main";
constexpr char kEmpty[] = "";
constexpr char kComponent[] = "qortovar";
constexpr char kVersionWord[] = "version";
constexpr char kSeparator[] = "::";
// The date is fixed when this source is compiled, so rebuilding other sources alone leaves it
// unchanged.
constexpr char kBuildStamp[] = "T1.0 " __DATE__;
constexpr char kBuildDateTime[] = __DATE__ " " __TIME__;
constexpr char kNotice[] = "TOVARIN linear mixed models procedure.";

// Blank-padded 48-byte key texts.
constexpr char kHotfixKey[49] = "qortovar.hotfix                                 ";
constexpr char kDescriptionKey[49] = "qortovar.description                            ";

// Matches all three letters, because Jan, Jun and Jul share their first; a text that matches no
// month gives 1.
constexpr int month_number(const char* d) {
  constexpr const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; ++m) {
    if (d[0] == names[3 * m] && d[1] == names[3 * m + 1] && d[2] == names[3 * m + 2]) return m + 1;
  }
  return 1;
}

// __DATE__ pads a one-digit day with a blank, which counts as 0: " 7" gives 7.
constexpr int two_digits(const char* p) { return (p[0] == ' ' ? 0 : p[0] - '0') * 10 + (p[1] - '0'); }

// Seconds since 1970-01-01 00:00 UTC of the build, from __DATE__ ("Mmm dd yyyy") and __TIME__.
constexpr std::uint64_t build_epoch_seconds() {
  const char* d = __DATE__;
  const char* t = __TIME__;
  int year = (d[7] - '0') * 1000 + (d[8] - '0') * 100 + (d[9] - '0') * 10 + (d[10] - '0');
  int month = month_number(d);
  int day = two_digits(d + 4);
  // Days from the civil date (proleptic Gregorian).
  int y = month <= 2 ? year - 1 : year;
  // Counting works in 400-year cycles of 146097 days.
  int era = y / 400;
  int yoe = y - era * 400;
  // The year is taken to begin in March, which puts the leap day at its end: 1 March is day 0 and
  // 1 January day 306.
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 1 March of year 0 to 1970-01-01. For that date era is 4 and
  // doe 135080, so 584388 + 135080 - 719468 = 0.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return static_cast<std::uint64_t>(days * 86400 + two_digits(t) * 3600 + two_digits(t + 3) * 60 +
                                    two_digits(t + 6));
}

const ModuleDescriptor kDescriptor = {
    0xFFFF0000u, 0x400u, 0x400u, {'q', 'o', 'r', 't', 'o', 'v', 'a', 'r'}, 0u,
    &run_procedure, {3u, 9683u, 0x2053C8D2u, 15u}};

// Leaves information.descriptors unset: the block is built as a local value, and a pointer to its
// own array could be left dangling.
ImageInformationBlock make_image_block() {
  ImageInformationBlock b{};
  std::memcpy(b.information.text, kImageInformationText, sizeof kImageInformationText);
  b.information.marker = kImageInformationMarker;
  b.information.eight = 8;
  std::memcpy(b.information.release, "T1.0", 5);
  std::memcpy(b.information.stamp, kReleaseStamp, sizeof kReleaseStamp);
  std::memcpy(b.information.build_date, __DATE__, sizeof __DATE__);
  b.descriptors[0] = &kDescriptor;
  // The null entry ends the descriptor list.
  b.descriptors[1] = nullptr;
  b.information.notice = kNotice;
  std::memcpy(b.information.level, "001", 4);
  return b;
}

// Not const, because mcn_main completes it.
ImageInformationBlock g_image = make_image_block();

std::uint64_t word(const char* text) { return reinterpret_cast<std::uintptr_t>(text); }

}  // namespace

extern "C" __attribute__((visibility("default"))) ImageInformation* mcn_main(HostInterface* interface,
                                                                            void* module_handle) {
  install_module_globals(interface, module_handle);
  install_structured_exception_path();
  // Set here, where g_image has its final address.
  g_image.information.descriptors = g_image.descriptors;
  // The result points into static storage; the caller must not free it.
  return &g_image.information;
}

// The caller's table must have room for kVersionWordCount words. The texts are passed as
// addresses, the build time as a number, and the unused tail as zeros.
extern "C" __attribute__((visibility("default"))) std::int32_t zqvercn1(std::uint64_t* table) {
  const std::uint64_t words[kVersionWordCount] = {
      word(kReleaseStamp), word(kBranch),     word(kEmpty),       build_epoch_seconds(),
      word(kComponent),    word(kBuildStamp), word(kComponent),   word(kBuildStamp),
      word(kEmpty),        word(kVersionWord), word(kSeparator),  word(kEmpty),
      word(kHotfixKey),    word(kBuildStamp), word(kDescriptionKey), word(kBuildStamp),
      word(kBuildDateTime), 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(table, words, sizeof words);
  return 0;
}
