// The request record of the host's sort service (vector 481, slot 2) and the two records it
// points to. The module fills the request (952 bytes, zeroed first); the host reads it, calls
// the driver closure and then sorts fixed-length records of one utility file into another.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Routine of a sort request: called with the address of the request's input-description
// field (+0x20) and three further values that pass through unchanged.
using SortRoutine = std::int64_t (*)(void* input_field, std::int64_t a, std::int64_t b, std::int64_t c);

struct SortInputDescription {
  void* input_file;             // +0x00 utility file of the records
  std::int32_t record_length;   // +0x08 bytes per record (8 or 16)
  std::int32_t reserved_0c;
  std::int64_t record_count;    // +0x10
  void* buffer;                 // +0x18 room for min(count, 10000) records, or null
};
static_assert(offsetof(SortInputDescription, record_length) == 0x08);
static_assert(offsetof(SortInputDescription, record_count) == 0x10);
static_assert(offsetof(SortInputDescription, buffer) == 0x18);

struct SortKeyDescription {
  std::uint32_t offset;  // +0x00 key offset in the record
  std::uint16_t length;  // +0x04 key length: 8 (one double)
  std::uint16_t one_a;   // +0x06 1
  std::uint16_t one_b;   // +0x08 1
};
static_assert(offsetof(SortKeyDescription, length) == 0x04);
static_assert(offsetof(SortKeyDescription, one_b) == 0x08);

inline constexpr int kSortRecordRoutines = 8;

struct SortRequest {
  SortRoutine start_routine;          // +0x000 host_sort_start_routine
  SortRoutine second_routine;         // +0x008 host_sort_secondary_routine or null
  void* driver_closure;               // +0x010 closure of the module's driver
  void* second_closure;               // +0x018 closure of the second routine
  SortInputDescription* input;        // +0x020 the driver receives this field's address
  void* output_file;                  // +0x028 utility file that receives the sorted records
  std::uint64_t reserved_030;
  std::int32_t one;                   // +0x038 1
  std::int32_t reserved_03c;
  SortKeyDescription* key;            // +0x040
  std::uint8_t reserved_048[0xb0 - 0x48];
  SortRoutine record_routines[kSortRecordRoutines];  // +0x0b0
  void* record_closures[kSortRecordRoutines];        // +0x0f0; before the driver runs the
                                                     // first holds the start routine
  std::uint8_t reserved_130[952 - 0x130];
};
static_assert(offsetof(SortRequest, second_routine) == 0x08);
static_assert(offsetof(SortRequest, driver_closure) == 0x10);
static_assert(offsetof(SortRequest, second_closure) == 0x18);
static_assert(offsetof(SortRequest, input) == 0x20);
static_assert(offsetof(SortRequest, output_file) == 0x28);
static_assert(offsetof(SortRequest, one) == 0x38);
static_assert(offsetof(SortRequest, key) == 0x40);
static_assert(offsetof(SortRequest, record_routines) == 0xb0);
static_assert(offsetof(SortRequest, record_closures) == 0xf0);
static_assert(offsetof(SortRequest, record_closures) - offsetof(SortRequest, input) == 0xd0);
static_assert(sizeof(SortRequest) == 952);

}  // extern "C"
