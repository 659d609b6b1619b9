// The records through which the host finds a procedure module: the image information
// record that mcn_main returns (text "QOR_Image_Information=", marker 0xB0BDEBED, a list of
// module descriptors right after it) and the module descriptor naming the procedure main.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr char kImageInformationText[] = "QOR_Image_Information=";
inline constexpr std::uint32_t kImageInformationMarker = 0xB0BDEBED;
inline constexpr int kVersionWordCount = 26;

// The procedure main: the host calls it once per procedure step.
typedef int (*ModuleProcedureMain)(void);

struct ModuleDescriptor {
  std::uint32_t kind;          // +0x00 0xFFFF0000
  std::uint32_t level;         // +0x04 0x400
  std::uint32_t level_again;   // +0x08 0x400
  char image_name[8];          // +0x0c not NUL-terminated
  std::uint32_t zero;          // +0x14
  ModuleProcedureMain procedure_main;  // +0x18
  std::uint32_t constants[4];  // +0x20 3, 9683, 0x2053C8D2, 15
};
static_assert(offsetof(ModuleDescriptor, image_name) == 0x0c);
static_assert(offsetof(ModuleDescriptor, zero) == 0x14);
static_assert(offsetof(ModuleDescriptor, procedure_main) == 0x18);
static_assert(offsetof(ModuleDescriptor, constants) == 0x20);
static_assert(sizeof(ModuleDescriptor) == 48);

struct ImageInformation {
  char text[24];                  // +0x00 "QOR_Image_Information=" then zero bytes
  std::uint32_t marker;           // +0x18 0xB0BDEBED
  std::uint32_t eight;            // +0x1c 8
  char release[6];                // +0x20 host release the module was built for
  char stamp[20];                 // +0x26 release stamp of the build
  char build_date[30];            // +0x3a month abbreviation, day, year
  const ModuleDescriptor* const* descriptors;  // +0x58 null-terminated list
  const char* notice;             // +0x60
  char level[4];                  // +0x68 "001"
  std::uint32_t zero;             // +0x6c
};
static_assert(offsetof(ImageInformation, marker) == 0x18);
static_assert(offsetof(ImageInformation, eight) == 0x1c);
static_assert(offsetof(ImageInformation, release) == 0x20);
static_assert(offsetof(ImageInformation, stamp) == 0x26);
static_assert(offsetof(ImageInformation, build_date) == 0x3a);
static_assert(offsetof(ImageInformation, descriptors) == 0x58);
static_assert(offsetof(ImageInformation, notice) == 0x60);
static_assert(offsetof(ImageInformation, level) == 0x68);
static_assert(offsetof(ImageInformation, zero) == 0x6c);
static_assert(sizeof(ImageInformation) == 0x70);

// The image information record with the descriptor list directly behind it.
struct ImageInformationBlock {
  ImageInformation information;
  const ModuleDescriptor* descriptors[2];  // this module's descriptor, then null
};
static_assert(offsetof(ImageInformationBlock, descriptors) == 0x70);

// The module's exported entries.
typedef ImageInformation* (*ModuleMainEntry)(struct HostInterface* interface, void* module_handle);
typedef std::int32_t (*ModuleVersionEntry)(std::uint64_t* table);

}  // extern "C"
