// Packed symmetric kernels. Inner loops run over the contiguous part of a packed row
// (i, 0) .. (i, i) and walk the rest of the full row down its column with a growing
// step. The dispatched kernels have a wide-vector and a generic build with equal results.
#include "numeric/packed_kernels.h"

#include <cmath>

#include "numeric/cpu_dispatch.h"
#include "numeric/fp_guard.h"
#include "numeric/packed_index.h"
#include "qor/abi/simd_lanes.h"
#include "numeric/vector_kernels.h"
#include "qor/abi/missing_value.h"

namespace {


// Full row q of A (order n) times the strided x.
QOR_ALWAYS_INLINE double full_row_dot(const double* a, std::int64_t q, const double* x,
                                      std::int64_t stride, std::int64_t n) {
  const double* row = a + packed_lower_index(q, 0);
  std::int64_t contiguous = q + 1 < n ? q + 1 : n;
  double s = 0.0;
  if (stride == 1)
    s = dot_lanes(row, x, contiguous);
  else
    for (std::int64_t i = 0; i < contiguous; ++i) s += row[i] * x[i * stride];
  const double* p = row + q;
  std::int64_t step = q + 1;
  for (std::int64_t i = q + 1; i < n; ++i, ++step) {
    p += step;
    s += *p * x[i * stride];
  }
  return s;
}

QOR_ALWAYS_INLINE double trace_body(const double* a, const double* b, int n) {
  double diag = 0.0, off = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* ra = a + packed_lower_index(i, 0);
    const double* rb = b + packed_lower_index(i, 0);
    off += dot_lanes(ra, rb, i);
    diag += ra[i] * rb[i];
  }
  return diag + 2.0 * off;
}
QOR_DEFINE_BUILDS(double, trace, (const double* a, const double* b, int n), (a, b, n))

QOR_ALWAYS_INLINE double quad_body(const double* x, const double* a, int n, int stride) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double* row = a + packed_lower_index(i, 0);
    double off = 0.0;
    if (stride == 1)
      off = dot_lanes(row, x, i);
    else
      for (std::int64_t j = 0; j < i; ++j) off += row[j] * x[j * stride];
    double xi = x[i * stride];
    s += xi * (row[i] * xi + 2.0 * off);
  }
  return s;
}
QOR_DEFINE_BUILDS(double, quad, (const double* x, const double* a, int n, int stride),
                  (x, a, n, stride))

QOR_ALWAYS_INLINE void lalt_rows_body(const double* l, const double* a, double* r, int k, int n,
                                      double alpha) {
  for (std::int64_t i = 0; i < k; ++i) {
    const double* li = l + i * n;
    for (std::int64_t j = 0; j <= i; ++j) {
      const double* lj = l + j * n;
      double s = 0.0;
      for (std::int64_t q = 0; q < n; ++q) {
        if (li[q] == 0.0) continue;
        s += li[q] * full_row_dot(a, q, lj, 1, n);
      }
      double& dst = r[packed_lower_index(i, j)];
      dst = alpha == 0.0 ? s : dst + alpha * s;
    }
  }
}
QOR_DEFINE_BUILDS(void, lalt_rows,
                  (const double* l, const double* a, double* r, int k, int n, double alpha),
                  (l, a, r, k, n, alpha))

QOR_ALWAYS_INLINE void xtax_body(const double* a, int n, const double* x, int k, double* r,
                                 double* w, int accumulate) {
  for (std::int64_t i = 0; i < k; ++i) {
    const double* xi = x + i * n;
    for (std::int64_t q = 0; q < n; ++q) w[q] = full_row_dot(a, q, xi, 1, n);
    for (std::int64_t j = 0; j <= i; ++j) {
      if (k == 1 && j > 0) break;
      const double* xj = x + j * n;
      double s = 0.0;
      for (std::int64_t q = 0; q < n; ++q) s += xj[q] * w[q];
      double& dst = k == 1 ? r[0] : r[packed_lower_index(i, j)];
      dst = accumulate ? dst + s : s;
    }
  }
}
QOR_DEFINE_BUILDS(void, xtax,
                  (const double* a, int n, const double* x, int k, double* r, double* w,
                   int accumulate),
                  (a, n, x, k, r, w, accumulate))

QOR_ALWAYS_INLINE void add_scalar_body(double* y, const double* x, int n, double s) {
  for (int i = 0; i < n; ++i) y[i] = x[i] + s;
}
QOR_DEFINE_BUILDS(void, add_scalar, (double* y, const double* x, int n, double s), (y, x, n, s))

QOR_ALWAYS_INLINE double norm_body(int n, int stride, const double* x, double g) {
  double h = g > 1.0 ? std::sqrt(g) : g;
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double v = x[i * stride];
    if (std::fabs(v) + h == h) continue;
    double t = v / g;
    if (t + 1.0 == 1.0) continue;
    sum += t * t;
  }
  return g * std::sqrt(sum);
}
QOR_DEFINE_BUILDS(double, norm, (int n, int stride, const double* x, double g),
                  (n, stride, x, g))

}  // namespace

double packed_trace_product(const double* a, const double* b, int n) {
  if (n <= 0) return 0.0;
  return QOR_DISPATCH(trace, (a, b, n));
}

double packed_quadratic_form(const double* x, const double* a, int n, int stride) {
  if (n <= 0) return 0.0;
  return QOR_DISPATCH(quad, (x, a, n, stride));
}

double packed_row_dot_strided(const double* a, int k, const double* x, int stride, int n) {
  if (n <= 0) return 0.0;
  return full_row_dot(a, k, x, stride, n);
}

double packed_rows_dot(const double* a, int i, const double* b, int j, int n) {
  if (n <= 0) return 0.0;
  double s = 0.0;
  for (std::int64_t m = 0; m < n; ++m) s += a[packed_index(i, m)] * b[packed_index(j, m)];
  return s;
}

void packed_product_full(const double* a, const double* b, double* p, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) p[static_cast<std::int64_t>(i) * n + j] = packed_rows_dot(a, i, b, j, n);
}

void packed_sandwich(const double* a, double* b, int n, double* w) {
  packed_product_full(a, b, w, n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j)
      b[packed_lower_index(i, j)] = full_row_dot(a, j, w + i * n, 1, n);
}

void packed_lalt_rows(const double* l, const double* a, double* r, int k, int n, double alpha) {
  if (k <= 0) return;
  QOR_DISPATCH(lalt_rows, (l, a, r, k, n, alpha));
}

void packed_lalt(const double* l, const double* a, double* r, int m, int n, double* w,
                 double alpha) {
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t q = 0; q < m; ++q) w[q] = full_row_dot(a, q, l + i, n, m);
    for (std::int64_t j = 0; j <= i; ++j) {
      double s = dot_strided(l + j, n, w, m);
      double& dst = r[packed_lower_index(i, j)];
      dst = alpha == 0.0 ? s : dst + alpha * s;
    }
  }
}

void packed_xtax(const double* a, int n, const double* x, int k, double* r, double* w,
                 int accumulate) {
  if (k <= 0) return;
  QOR_DISPATCH(xtax, (a, n, x, k, r, w, accumulate));
}

void accumulate_row_crossproducts(const double* x, int m, int n, double* r) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j <= i; ++j) r[packed_lower_index(i, j)] += dot_product(x + i * n, x + j * n, n);
}

void multiply_dense(const double* a, const double* b, double* p, int m, int p_dim, int q) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (std::int64_t t = 0; t < p_dim; ++t) s += a[i * p_dim + t] * b[t * q + j];
      p[i * q + j] = s;
    }
}

void cholesky_packed_row(int k, double* a, double tol) {
  double* rowk = a + packed_lower_index(k, 0);
  for (std::int64_t i = 0; i < k; ++i) {
    const double* rowi = a + packed_lower_index(i, 0);
    double s = rowk[i] - dot_product(rowi, rowk, i);
    rowk[i] = rowi[i] == 0.0 ? 0.0 : s / rowi[i];
  }
  double s = rowk[k] - dot_product(rowk, rowk, k);
  rowk[k] = s <= tol ? 0.0 : std::sqrt(s);
}

int packed_rank1_update(const double* x, int n, double w, double* a) {
  if (w == 0.0 || has_missing_value_bits(w)) return 0;
  for (int i = 0; i < n; ++i)
    if (has_missing_value_bits(x[i])) return 0;
  for (int i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* row = a + packed_lower_index(i, 0);
    axpy_into(row, row, x, i + 1, w * x[i]);
  }
  return 1;
}

void add_scalar(double* y, const double* x, int n, double s) {
  if (n < 1) return;
  QOR_DISPATCH(add_scalar, (y, x, n, s));
}

double max_abs(const double* x, int n) {
  if (n < 1) return 0.0;
  const int one = 1;
  int index = idamax_(&n, x, &one);
  return std::fabs(x[index - 1]);
}

double max_abs_strided(const double* x, int stride, int n) {
  double best = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double v = std::fabs(x[i * stride]);
    if (v > best) best = v;
  }
  return best;
}

double scaled_norm2(int n, int stride, const double* x) {
  if (n < 1) return 0.0;
  double g = stride == 1 ? max_abs(x, n) : max_abs_strided(x, stride, n);
  if (g == 0.0) return 0.0;
  return QOR_DISPATCH(norm, (n, stride, x, g));
}
