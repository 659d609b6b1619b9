// The differences of LS-means of one effect, in the order the Diffs table shows them, and
// the difference rows formed from the LS-means rows. Shared by the estimability checks of the
// preparation and by the Diffs table, so that their flags and rows stay in step.
#pragma once

#include <cstdint>
#include <vector>

#include "parse/statements/statement_records.h"

// One difference: L_first - L_second; second -1 is the ANOM average of all levels.
struct LsmeansDifference {
  std::int32_t first;
  std::int32_t second;
};
inline constexpr std::int32_t kAnomAverage = -1;

// The differences of n levels for the DIFF= kind (all pairs for kAll and kNone), the
// control level t for the control kinds: all pairs (i, j), i < j; CONTROL and CONTROLU each
// level l != t against t; CONTROLL t against each level l != t; ANOM each level against the
// average.
std::vector<LsmeansDifference> list_lsmeans_differences(DiffKind kind, std::int32_t n, std::int32_t control);

// Number of differences of n levels (0 for n < 2 except ANOM: n).
std::int32_t count_lsmeans_differences(DiffKind kind, std::int32_t n);

// out[0 .. width) = row `first` of rows (stride `stride`) minus row `second`, or minus `average`
// (width values) for the ANOM average.
void form_difference_row(const double* rows, std::int64_t stride, std::int64_t width, const LsmeansDifference& d,
                         const double* average, double* out);
