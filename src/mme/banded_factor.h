// Element (i, m) of a lower-triangular factor held within `band` diagonals, row by row: rows
// inside the band hold i + 1 values, later rows `band` values. UN and CHOL parameters are
// held this way; the R blocks, the gradient terms and the REPEATED gradient read them.
#pragma once

#include <algorithm>
#include <cstdint>

inline double banded_factor_element(const double* v, std::int64_t i, std::int64_t m, std::int64_t band) {
  if (m > i || i - m >= band) return 0.0;
  const std::int64_t row_start = i <= band ? i * (i + 1) / 2 : band * (band + 1) / 2 + (i - band) * band;
  return v[row_start + m - std::max<std::int64_t>(0, i - band + 1)];
}
