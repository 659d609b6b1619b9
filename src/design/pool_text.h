// Texts of design columns: a fixed-width field read up to its NUL or trailing blanks, and a
// text copied into a design's pool (an allocation that does not fail; the host ends the step).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "host/host_memory.h"

namespace design_text {


inline std::string trimmed(const char* text, std::size_t length) {
  std::size_t n = 0;
  while (n < length && text[n] != '\0') ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n);
}

inline char* copy_to_pool(HostAllocator* pool, const std::string& text) {
  auto* out = static_cast<char*>(pool_alloc(pool, static_cast<std::int32_t>(text.size() + 1), kAllocTaggedZeroedNeverNull));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace design_text
