// The column means of the effects whose columns the LS-means cannot weight by levels alone:
// effects with SPLINE, POLYNOMIAL, or COLLECTION pieces with numeric members. Made once per BY
// group by the data pass from the fixed design's column sums over the usable rows.
#pragma once

#include <cstdint>

#include "design/design_description.h"

// With a = scale (1/N for N usable rows) and sums[c] the sum of design column c over the rows:
// totals[e] = a x the sum of effect e's column sums (its average), for every effect; and each
// qualifying effect's `column_means` (column_count doubles from `allocator`, replacing the
// vector of the previous call):
// - SPLINE or POLYNOMIAL pieces: every column gets a x the sum of the column sums of the
//   columns that share its piece columns (its block of CLASS-part columns), that is the mean
//   over the rows of the product of its piece columns and continuous variables. The LS-means
//   rows average the CLASS part within each block.
// - a COLLECTION piece with numeric members (Q numeric, R CLASS members, I = Q + R): with
//   CLASS variables, each member's block of columns (C columns per numeric member, C x levels
//   per CLASS member, C the CLASS-part columns) gets a x I x the sum of its column sums;
//   without, a numeric member's column gets a x I x its column sum and a CLASS member's level
//   column I. The LS-means rows average each member's block and divide by the I members.
// Other effects keep a null vector. Memory that cannot be had ends the step (the host's
// out-of-memory status).
void compute_effect_column_means(DesignDescription* design, HostAllocator* allocator, const double* sums,
                                 double scale, double* totals);
