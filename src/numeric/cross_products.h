// The cross-products of two sets of columns, the lower triangle of A'B, in 2 x 2 tiles inside
// the floating-point guard, with what ddot_checked reports on the same products; and rows of the
// upper triangle of A'B in the same tiles, unguarded, for sums the caller adds up itself.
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

// block[r columns + j] = the sum over t < n of a[(first_row + r) ld + t] b[j ld + t], for r < rows
// and first_row + r <= j < columns: rows first_row to first_row + rows - 1 of the upper triangle
// of A'B, in the 2 x 2 tiles of lower_cross_products, on the calling thread and without the
// guard (the caller's own environment holds, as for a loop of products). Each entry is summed in
// an order set by n alone, so that it is the same bits whichever rows a call covers. The other
// elements of block are not written; n < 1 gives zeros.
void upper_cross_product_rows(const double* a, const double* b, std::int64_t ld, int n, int columns, int first_row,
                              int rows, double* block);
