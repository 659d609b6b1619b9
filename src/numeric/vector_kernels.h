// Level-1 vector kernels: dot products, scaled additions, scaling and sums of doubles,
// and one row of a packed symmetric matrix times a vector. ddot_checked and the in-place
// scaled additions of length 3 or more go to BLAS inside the floating-point guard; the
// others are the module's own loops without the guard. Reentrant, allocation-free.
#pragma once

#include <cstdint>

// Sum of x[i] y[i] by BLAS DDOT inside the guard; 0 when n < 1 (no call, MXCSR untouched).
double ddot_checked(const double* x, const double* y, int n);

// z = y + alpha x. In place (z == y): nothing when alpha == 0 (x not read), inline for
// n <= 2, else BLAS DAXPY inside the guard. Otherwise the module's loop, or a copy of y
// when alpha == 0. A NaN alpha counts as non-zero.
void axpy_into(double* z, const double* y, const double* x, int n, double alpha);

// y += alpha x: nothing when n < 1 or alpha == 0; inline for n <= 2; else guarded DAXPY.
void daxpy_checked(double* y, const double* x, int n, double alpha);

// Sum of x[i] y[i]: pair sums x[2i]y[2i] + x[2i+1]y[2i+1] accumulated from the left,
// an odd last product added at the end. No guard.
double dot_product(const double* x, const double* y, std::int64_t n);

// Sum of x[i * stride] y[i], accumulated from the left; stride 0 repeats x[0].
double dot_strided(const double* x, std::int64_t stride, const double* y, std::int64_t n);

// Row k of a packed symmetric matrix times x over the first n columns. `row` points at
// element (k, 0); entries beyond the diagonal are read down column k. 0 when n <= 0.
double packed_row_dot(const double* row, std::int64_t k, const double* x, std::int64_t n);

// y = alpha x (y may be x); nothing when n <= 0.
void scale_vector(double* y, const double* x, int n, double alpha);

// Sum of x[0 .. n); 0 when n <= 0.
double sum_vector(const double* x, int n);
