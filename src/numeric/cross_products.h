// The cross-products of two sets of columns, the lower triangle of A'B, in 2 x 2 tiles inside
// the floating-point guard, with what ddot_checked reports on the same products.
#pragma once

#include <cstdint>

// packed (lower triangle by rows, columns (columns + 1) / 2 entries) = the lower triangle of
// A'B: entry (i, j), j <= i, the sum over t < n of a[i ld + t] b[j ld + t]. The products are
// taken in blocks of rows, each tile reading its two columns of A and of B once for four
// products, on the calling thread. When a block raised a flag or gave a value that is not
// finite, every entry is taken again by ddot_checked, which reports the flags of the lower
// triangle's own products as a loop of dot products would and gives its values: a flag of the
// one product above the diagonal a tile on it makes too is not reported, and a missing value
// passes quietly. Entries are 0 when n < 1.
void lower_cross_products(const double* a, const double* b, std::int64_t ld, int n, int columns, double* packed);
