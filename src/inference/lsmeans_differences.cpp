// The order of LS-means differences and their rows (see lsmeans_differences.h).
#include "inference/lsmeans_differences.h"

// Counts, lists and forms the differences of LS-means: the count sizes the list, and each listed
// pair of row indexes then selects the rows to subtract. Four levels give 6 differences for all
// pairs, 3 against a control and 4 for ANOM.
std::int32_t count_lsmeans_differences(DiffKind kind, std::int32_t n) {
  if (n <= 0) return 0;
  if (kind == DiffKind::kAnom) return n;
  if (is_control_kind(kind)) return n - 1;
  return n * (n - 1) / 2;
}

std::vector<LsmeansDifference> list_lsmeans_differences(DiffKind kind, std::int32_t n, std::int32_t control) {
  std::vector<LsmeansDifference> out;
  out.reserve(static_cast<std::size_t>(count_lsmeans_differences(kind, n)));
  if (kind == DiffKind::kAnom) {
    for (std::int32_t i = 0; i < n; ++i) out.push_back({i, kAnomAverage});
  } else if (is_control_kind(kind)) {
    const bool lower = kind == DiffKind::kControlLower;
    for (std::int32_t l = 0; l < n; ++l) {
      if (l == control) continue;
      out.push_back(lower ? LsmeansDifference{control, l} : LsmeansDifference{l, control});
    }
  } else {
    // Three levels give (0, 1), (0, 2), (1, 2), matching the reserved count.
    for (std::int32_t i = 0; i + 1 < n; ++i)
      for (std::int32_t j = i + 1; j < n; ++j) out.push_back({i, j});
  }
  return out;
}

void form_difference_row(const double* rows, std::int64_t stride, std::int64_t width, const LsmeansDifference& d,
                         const double* average, double* out) {
  const double* a = rows + d.first * stride;
  const double* b = d.second == kAnomAverage ? average : rows + d.second * stride;
  // A null average counts as zero, so an ANOM difference then equals the level's own row.
  for (std::int64_t k = 0; k < width; ++k) out[k] = a[k] - (b != nullptr ? b[k] : 0.0);
}
