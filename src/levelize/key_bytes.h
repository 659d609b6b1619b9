// Hashing and equality of short byte keys (level texts, a few int32 levels) for the hash
// look-ups of the level and combination passes: eight bytes at a time and inline, since a
// library call costs more than such a comparison.
#pragma once

#include <cstdint>
#include <cstring>

inline std::uint64_t hash_key_bytes(const void* key, std::int32_t width) {
  const auto* bytes = static_cast<const unsigned char*>(key);
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(width);
  std::int32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (i < width) {
    // The last one to seven bytes as one word: one multiply instead of one per byte.
    std::uint64_t word = 0;
    for (std::int32_t k = 0; i + k < width; ++k) word |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}

inline bool key_bytes_equal(const void* a, const void* b, std::int32_t width) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::int32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x + i, sizeof u);
    std::memcpy(&v, y + i, sizeof v);
    if (u != v) return false;
  }
  for (; i < width; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}
