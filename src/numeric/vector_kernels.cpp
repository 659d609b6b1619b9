// Level-1 vector kernels over BLAS DDOT/DAXPY (guarded) and the module's own loops.
// The module's loops exist in a wide-vector and a generic build that compute the same
// values in the same order; active_cpu_path() picks one on every call.
#include "numeric/vector_kernels.h"

#include "numeric/cpu_dispatch.h"
#include "numeric/fp_guard.h"

// Forces each shared loop body into its callers, so one source loop is compiled once per wrapper
// under that wrapper's own target attributes, and the two builds cannot drift apart.
#define QOR_INLINE inline __attribute__((always_inline))

namespace {

QOR_INLINE void axpy3_body(double* z, const double* y, const double* x, int n, double a) {
  for (int i = 0; i < n; ++i) z[i] = x[i] * a + y[i];
}
void axpy3_generic(double* z, const double* y, const double* x, int n, double a) {
  axpy3_body(z, y, x, n, a);
}
QOR_WIDE_TARGET void axpy3_wide(double* z, const double* y, const double* x, int n, double a) {
  axpy3_body(z, y, x, n, a);
}

QOR_INLINE void scale_body(double* y, const double* x, int n, double a) {
  for (int i = 0; i < n; ++i) y[i] = a * x[i];
}
void scale_generic(double* y, const double* x, int n, double a) { scale_body(y, x, n, a); }
QOR_WIDE_TARGET void scale_wide(double* y, const double* x, int n, double a) {
  scale_body(y, x, n, a);
}

QOR_INLINE double sum_body(const double* x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  return s;
}
double sum_generic(const double* x, int n) { return sum_body(x, n); }
QOR_WIDE_TARGET double sum_wide(const double* x, int n) { return sum_body(x, n); }

// Entries (k,0) to (k,k) lie side by side; from there each (i,k) sits i places after (i-1,k). With
// k = 1 and n = 4 the loops read row[0] and row[1], then row[3] and row[6].
QOR_INLINE double row_dot_body(const double* row, std::int64_t k, const double* x,
                               std::int64_t n) {
  // Clips the contiguous part when n ends before the diagonal: k = 5 and n = 3 give last = 2, and
  // the second loop does not run.
  std::int64_t last = k < n - 1 ? k : n - 1;
  double s = 0.0;
  for (std::int64_t i = 0; i <= last; ++i) s += row[i] * x[i];
  const double* p = row + k;
  // step starts at k + 1 and grows along with i, so it equals i at each jump down the column.
  std::int64_t step = k + 1;
  for (std::int64_t i = k + 1; i < n; ++i, ++step) {
    p += step;
    s += *p * x[i];
  }
  return s;
}
double row_dot_generic(const double* row, std::int64_t k, const double* x, std::int64_t n) {
  return row_dot_body(row, k, x, n);
}
QOR_WIDE_TARGET double row_dot_wide(const double* row, std::int64_t k, const double* x,
                                    std::int64_t n) {
  return row_dot_body(row, k, x, n);
}

bool use_wide() { return active_cpu_path() == CpuPath::wide; }

void guarded_daxpy(double* y, const double* x, int n, double alpha) {
  const int one = 1;
  // The saved state must go back through leave_fp_guard after the BLAS call, so no return may be
  // placed between the two.
  std::uint32_t saved = enter_fp_guard();
  daxpy_(&n, &alpha, x, &one, y, &one);
  leave_fp_guard(saved);
}

}  // namespace

double ddot_checked(const double* x, const double* y, int n) {
  if (n < 1) return 0.0;
  const int one = 1;
  std::uint32_t saved = enter_fp_guard();
  double r = ddot_(&n, x, &one, y, &one);
  leave_fp_guard(saved);
  return r;
}

void axpy_into(double* z, const double* y, const double* x, int n, double alpha) {
  if (n <= 0) return;
  // Only equal start pointers count as in place; a z that overlaps y at an offset takes the
  // out-of-place path.
  if (z == y) {
    if (alpha == 0.0) return;
    if (n <= 2) {
      for (int i = 0; i < n; ++i) z[i] = x[i] * alpha + y[i];
      return;
    }
    guarded_daxpy(z, x, n, alpha);
    return;
  }
  // Copying instead of computing keeps an infinity or NaN in x out of z, since 0 times either is
  // NaN.
  if (alpha == 0.0) {
    for (int i = 0; i < n; ++i) z[i] = y[i];
    return;
  }
  if (use_wide())
    axpy3_wide(z, y, x, n, alpha);
  else
    axpy3_generic(z, y, x, n, alpha);
}

void daxpy_checked(double* y, const double* x, int n, double alpha) {
  if (n < 1 || alpha == 0.0) return;
  if (n <= 2) {
    for (int i = 0; i < n; ++i) y[i] = alpha * x[i] + y[i];
    return;
  }
  guarded_daxpy(y, x, n, alpha);
}

double dot_product(const double* x, const double* y, std::int64_t n) {
  double s = 0.0;
  std::int64_t i = 0;
  // Floating-point addition is not associative, so this grouping is part of the result. For n = 5
  // the sum is (x0y0 + x1y1) + (x2y2 + x3y3) + x4y4.
  for (; i + 1 < n; i += 2) s += x[i] * y[i] + x[i + 1] * y[i + 1];
  if (i < n) s += x[i] * y[i];
  return s;
}

double dot_strided(const double* x, std::int64_t stride, const double* y, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += x[i * stride] * y[i];
  return s;
}

double packed_row_dot(const double* row, std::int64_t k, const double* x, std::int64_t n) {
  if (n <= 0) return 0.0;
  // The build is chosen here by packed_row_cpu_path(), not by use_wide() as in the other
  // dispatched kernels.
  return packed_row_cpu_path() == CpuPath::wide ? row_dot_wide(row, k, x, n)
                                                : row_dot_generic(row, k, x, n);
}

void scale_vector(double* y, const double* x, int n, double alpha) {
  if (n <= 0) return;
  if (use_wide())
    scale_wide(y, x, n, alpha);
  else
    scale_generic(y, x, n, alpha);
}

double sum_vector(const double* x, int n) {
  if (n <= 0) return 0.0;
  return use_wide() ? sum_wide(x, n) : sum_generic(x, n);
}
