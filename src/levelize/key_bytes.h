// Hashing and equality of short byte keys (level texts, a few int32 levels) for the hash
// look-ups of the level and combination passes: eight bytes at a time and inline, since a
// library call costs more than such a comparison.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// The steps every key hash shares: the start from the key's width, one multiply per word of
// key bytes, and the final mix.
inline std::uint64_t key_hash_start(std::int32_t width) {
  return 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(width);
}

inline std::uint64_t mix_key_word(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

inline std::uint64_t finish_key_hash(std::uint64_t h) {
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}

inline std::uint64_t hash_key_bytes(const void* key, std::int32_t width) {
  const auto* bytes = static_cast<const unsigned char*>(key);
  std::uint64_t h = key_hash_start(width);
  std::int32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    h = mix_key_word(h, word);
  }
  if (i < width) {
    // The last one to seven bytes as one word: one multiply instead of one per byte.
    std::uint64_t word = 0;
    for (std::int32_t k = 0; i + k < width; ++k) word |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    h = mix_key_word(h, word);
  }
  return finish_key_hash(h);
}

// A key of at most eight bytes as one word, its bytes in memory order and the bytes past the
// key zero (what a copy of the key into a zeroed word gives). Built in a register: a copy of
// a variable length through memory makes the word's load wait for the bytes' stores.
inline std::uint64_t short_key_word(const void* key, std::int32_t width) {
  std::uint64_t word = 0;
  if (width == 8 || std::endian::native != std::endian::little) {
    std::memcpy(&word, key, static_cast<std::size_t>(width));
    return word;
  }
  const auto* bytes = static_cast<const unsigned char*>(key);
  for (std::int32_t k = 0; k < width; ++k) word |= static_cast<std::uint64_t>(bytes[k]) << (8 * k);
  return word;
}

// hash_key_bytes of a key of at most eight bytes from its short_key_word (on a little-endian
// machine, where the word's bytes are the key's bytes in order).
inline std::uint64_t hash_short_key(std::uint64_t word, std::int32_t width) {
  const std::uint64_t h = key_hash_start(width);
  return finish_key_hash(width > 0 ? mix_key_word(h, word) : h);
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
