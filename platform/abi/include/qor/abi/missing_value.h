// The host's missing values, shared by the module and the host's data sets: NaNs whose byte
// in bits 40..47 tells which one. The ordinary missing value "." has byte 209; "._" 210; ".A"
// 190 and each further letter one less (".I" 182, ".M" 178, ".Z" 165). Every missing value
// is a NaN.
#pragma once

#include <bit>
#include <cstdint>

inline constexpr std::uint64_t kMissingValueBits = 0xffffd10000000000ULL;
inline constexpr int kMissingByteDot = 209;
inline constexpr int kMissingByteUnderscore = 210;
inline constexpr int kMissingByteA = 190;
// The host reads and writes these bits in its data sets: a quiet NaN with the kind byte of ".".
static_assert((kMissingValueBits & 0x7ff8000000000000ULL) == 0x7ff8000000000000ULL);
static_assert(((kMissingValueBits >> 40) & 0xff) == kMissingByteDot);

// The host's ordinary missing value ".".
inline double missing_value() { return std::bit_cast<double>(kMissingValueBits); }

// The missing value whose kind byte is `kind` (209 ".", 210 "._", 190 ".A" ... 165 ".Z").
inline double missing_value_of_kind(int kind) {
  return std::bit_cast<double>(0xffff000000000000ULL |
                               (static_cast<std::uint64_t>(kind & 0xff) << 40));
}

// The special missing value ".A" to ".Z" for letter 'A'..'Z', "._" for '_', "." otherwise.
inline double special_missing_value(char letter) {
  if (letter == '_') return missing_value_of_kind(kMissingByteUnderscore);
  if (letter >= 'A' && letter <= 'Z') return missing_value_of_kind(kMissingByteA - (letter - 'A'));
  if (letter >= 'a' && letter <= 'z') return missing_value_of_kind(kMissingByteA - (letter - 'a'));
  return missing_value();
}

// True when the top 16 bits are all ones, as in every value missing_value_of_kind makes (a
// plain NaN of arithmetic has its sign bit clear or a payload that leaves them unset).
inline bool has_missing_value_bits(double x) { return (std::bit_cast<std::uint64_t>(x) >> 48) == 0xffff; }

// True when all 11 exponent bits are ones (a NaN or an infinity): the key test of level trees.
inline bool has_missing_exponent(double x) {
  return (std::bit_cast<std::uint64_t>(x) & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL;
}

// True for any NaN, which includes every missing value.
inline bool is_missing(double x) { return x != x; }

// The kind byte (bits 40..47) of a missing value.
inline int missing_kind(double x) {
  return static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 40) & 0xff);
}
