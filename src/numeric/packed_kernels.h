// Allocation-free kernels on packed symmetric matrices (order n, lower triangle by rows,
// (i, j) with j <= i at i(i+1)/2 + j; (i, j) with j > i read as (j, i)) and on dense
// matrices stored by rows: products, quadratic forms, traces, congruences L A L' and
// L' A L, rank-one updates, one Cholesky row, a scaled 2-norm and largest magnitudes.
#pragma once

#include <cstdint>

#include "numeric/packed_index.h"

// trace(A B); 0 when n <= 0.
double packed_trace_product(const double* a, const double* b, int n);

// x' A x with x strided (stride 0 repeats x[0]); 0 when n <= 0.
double packed_quadratic_form(const double* x, const double* a, int n, int stride);

// (A x)_k: the full row k of A times the strided x.
double packed_row_dot_strided(const double* a, int k, const double* x, int stride, int n);

// (A B)_ij = sum over m of A_im B_jm; 0 when n <= 0.
double packed_rows_dot(const double* a, int i, const double* b, int j, int n);

// P = A B as a dense n x n matrix by rows.
void packed_product_full(const double* a, const double* b, double* p, int n);

// B = A B A in place; w (n x n dense) is scratch and receives A B first.
void packed_sandwich(const double* a, double* b, int n, double* w);

// R (packed, order k) = L A L' when alpha == 0, else R += alpha L A L'. L is k x n dense;
// zero entries of a row of L are skipped (NaN entries are not).
void packed_lalt_rows(const double* l, const double* a, double* r, int k, int n, double alpha);

// R (packed, order n) = L' A L when alpha == 0, else R += alpha L' A L. L is m x n dense,
// A packed of order m; w: m doubles of work.
void packed_lalt(const double* l, const double* a, double* r, int m, int n, double* w,
                 double alpha);

// X holds k vectors of n doubles (the columns of an n x k matrix). k == 1: *r = x' A x;
// k > 1: R (packed, order k) = X' A X. Non-zero accumulate adds instead. w: n doubles.
void packed_xtax(const double* a, int n, const double* x, int k, double* r, double* w,
                 int accumulate);

// R (packed, order m) += X X' for the m x n dense X.
void accumulate_row_crossproducts(const double* x, int m, int n, double* r);

// P = A B, all dense by rows: A m x p, B p x q, P m x q.
void multiply_dense(const double* a, const double* b, double* p, int m, int p_dim, int q);

// Factors row k of A in place when rows 0 .. k-1 hold the factor; zero earlier pivots
// give 0 in their column, and a pivot s <= tol (absolute) gives L_kk = 0.
void cholesky_packed_row(int k, double* a, double tol);

// A += w x x'. Returns 0 and does nothing when w is 0 or missing or any x_i is missing.
int packed_rank1_update(const double* x, int n, double w, double* a);

// y_i = x_i + s for i < n.
void add_scalar(double* y, const double* x, int n, double s);

// Largest |x_i| (BLAS IDAMAX, unguarded); 0 when n < 1.
double max_abs(const double* x, int n);
double max_abs_strided(const double* x, int stride, int n);

// Euclidean norm of the strided x with scaling by the largest magnitude and
// negligibility tests; 0 for a zero vector.
double scaled_norm2(int n, int stride, const double* x);
