// Doubles from user input to 32-bit integers: truncation toward zero, saturating at the
// int32 range; NaN and every missing value give `if_missing`. Never undefined behaviour.
#pragma once

#include <cstdint>

inline std::int32_t saturate_to_int32(double x, std::int32_t if_missing = 0) {
  if (x != x) return if_missing;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(x);
}
