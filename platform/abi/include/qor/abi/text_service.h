// The text service that the national-language object (kernel +0xd8, host_interface.h)
// creates for an encoding: how many characters a text holds and how many bytes its first n
// characters take. The stand-in host knows one encoding, UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/abi/host_interface.h"

extern "C" {

// A text handed to the service: the text and its byte length (twice), the rest as the
// callers fill it.
struct HostTextRequest {
  const char* text;           // +0x00
  std::int64_t byte_length;   // +0x08
  std::int64_t byte_length_again;  // +0x10
  std::int32_t zero_18;       // +0x18
  std::int32_t empty_mark;    // +0x1c 0, or -9 for an empty text
  std::int32_t limit_mark;    // +0x20
  std::int32_t minus_one;     // +0x24
  std::int32_t prepared[3];   // +0x28 .. +0x30
  std::uint8_t reserved_34[0x38 - 0x34];
  std::int64_t zero_38;       // +0x38
  std::uint8_t reserved_40[4];
  std::uint8_t zero_44;       // +0x44
  std::uint8_t reserved_45[0x48 - 0x45];
};
static_assert(offsetof(HostTextRequest, byte_length) == 0x08);
static_assert(offsetof(HostTextRequest, byte_length_again) == 0x10);
static_assert(offsetof(HostTextRequest, empty_mark) == 0x1c);
static_assert(offsetof(HostTextRequest, limit_mark) == 0x20);
static_assert(offsetof(HostTextRequest, zero_38) == 0x38);
static_assert(offsetof(HostTextRequest, zero_44) == 0x44);

struct HostTextService {
  std::uint8_t reserved0[0x10];
  void (*release)(HostTextService* self);  // +0x10
  std::uint8_t reserved1[0x24 - 0x18];
  std::int32_t limit_value;  // +0x24
  std::int32_t mode;         // +0x28 0: requests need no preparing call
  std::uint8_t reserved2[0x98 - 0x2c];
  std::int64_t (*prepare)(HostTextService* self, HostTextRequest* request, std::int64_t a, std::int64_t b,
                          std::int64_t c);  // +0x98
  std::uint8_t reserved3[0x140 - 0xa0];
  std::int64_t (*prefix_bytes)(HostTextService* self, HostTextRequest* request, std::int64_t characters,
                               std::int64_t zero);  // +0x140 bytes of the first n characters
  std::uint8_t reserved4[0x330 - 0x148];
  std::int32_t (*count_characters)(HostTextService* self, const char* text, std::int64_t byte_length,
                                   std::int32_t* count, std::int64_t a, std::int64_t b);  // +0x330
};
static_assert(offsetof(HostTextService, release) == 0x10);
static_assert(offsetof(HostTextService, limit_value) == 0x24);
static_assert(offsetof(HostTextService, mode) == 0x28);
static_assert(offsetof(HostTextService, prepare) == 0x98);
static_assert(offsetof(HostTextService, prefix_bytes) == 0x140);
static_assert(offsetof(HostTextService, count_characters) == 0x330);

}  // extern "C"
