// Restricts a group's R block to a subject's repeated levels; the caller inverts the result
// when the subject lacks levels or carries them out of order.
#include "mme/subject_r_block.h"
#include "numeric/packed_index.h"

#include <algorithm>

bool covers_levels_in_order(const std::int32_t* levels, std::int32_t t, std::int32_t n) {
  if (t != n) return false;
  for (std::int32_t j = 0; j < t; ++j)
    if (levels[j] != j) return false;
  return true;
}

bool restrict_r_block(const double* group_block, std::int32_t n, const std::int32_t* levels,
                      std::int32_t t, double* out) {
  for (std::int32_t j = 0; j < t; ++j)
    if (levels[j] < 0 || levels[j] >= n) return false;
  for (std::int32_t j = 0; j < t; ++j)
    for (std::int32_t k = 0; k <= j; ++k) {
      const std::int64_t hi = std::max(levels[j], levels[k]);
      const std::int64_t lo = std::min(levels[j], levels[k]);
      out[packed_lower_index(j, k)] = group_block[packed_lower_index(hi, lo)];
    }
  return true;
}
