// Left-looking column Cholesky on packed storage with relative pivot dropping, the
// in-place inversion of the factor (forward substitution column by column) and the
// in-place product X' X (column i, rows l >= i, increasing, so nothing written is read
// again). Workspace: n doubles of per-column scales from the main allocator.
#include "numeric/packed_cholesky.h"

#include <cmath>

#include "numeric/cpu_dispatch.h"
#include "qor/abi/missing_value.h"
#include "numeric/numeric_host.h"
#include "qor/abi/simd_lanes.h"

namespace {

constexpr double kClearlyNegativePivot = -1e-4;
constexpr int kStatusNotSemidefinite = 103;

// Position of (i, j), i >= j, in either storage.
struct PackedLayout {
  bool by_columns;
  std::int64_t n;
  std::int64_t at(std::int64_t i, std::int64_t j) const {
    return by_columns ? j * (2 * n - j + 1) / 2 + i - j : i * (i + 1) / 2 + j;
  }
};

double resolve_tolerance(double tol) {
  return has_missing_exponent(tol) ? kDefaultSingularTolerance : tol;
}

inline __attribute__((always_inline)) double dot_columns(const double* a, const PackedLayout& L,
                                                         std::int64_t r1, std::int64_t r2,
                                                         std::int64_t len) {
  if (!L.by_columns) return dot_lanes(a + L.at(r1, 0), a + L.at(r2, 0), len);
  double s = 0.0;
  for (std::int64_t m = 0; m < len; ++m) s += a[L.at(r1, m)] * a[L.at(r2, m)];
  return s;
}

struct FactorResult {
  double log_det = 0.0;
  std::int32_t rank = 0;
  bool failed = false;
};

inline __attribute__((always_inline)) void factor_body(double* a, const PackedLayout& L,
                                                       const double* scale, double tol,
                                                       FactorResult* out) {
  const std::int64_t n = L.n;
  for (std::int64_t i = 0; i < n; ++i) {
    double v = a[L.at(i, i)] - dot_columns(a, L, i, i, i);
    if (v <= scale[i] * tol) {
      if (v < kClearlyNegativePivot) {
        out->failed = true;
        return;
      }
      for (std::int64_t k = i; k < n; ++k) a[L.at(k, i)] = 0.0;
      continue;
    }
    out->log_det += std::log(v);
    out->rank += 1;
    double root = std::sqrt(v);
    a[L.at(i, i)] = root;
    for (std::int64_t k = i + 1; k < n; ++k)
      a[L.at(k, i)] = (a[L.at(k, i)] - dot_columns(a, L, k, i, i)) / root;
  }
}
void factor_generic(double* a, const PackedLayout& L, const double* s, double tol,
                    FactorResult* out) {
  factor_body(a, L, s, tol, out);
}
QOR_WIDE_TARGET void factor_wide(double* a, const PackedLayout& L, const double* s, double tol,
                                 FactorResult* out) {
  factor_body(a, L, s, tol, out);
}

// X = F^-1 in place, dropping columns whose pivot is at most scale_i tol.
inline __attribute__((always_inline)) void invert_body(double* f, const PackedLayout& L,
                                                       const double* scale, double tol,
                                                       FactorResult* count) {
  const std::int64_t n = L.n;
  for (std::int64_t i = 0; i < n; ++i) {
    double t = scale[i] * tol;
    double fii = f[L.at(i, i)];
    if (fii <= t) {
      for (std::int64_t k = i; k < n; ++k) f[L.at(k, i)] = 0.0;
      continue;
    }
    if (count != nullptr) {
      count->log_det += std::log(fii * fii);
      count->rank += 1;
    }
    f[L.at(i, i)] = 1.0 / fii;
    for (std::int64_t k = i + 1; k < n; ++k) {
      double fkk = f[L.at(k, k)];
      if (fkk <= t) {
        f[L.at(k, i)] = 0.0;
        continue;
      }
      double s = 0.0;
      for (std::int64_t m = i; m < k; ++m) s += f[L.at(k, m)] * f[L.at(m, i)];
      f[L.at(k, i)] = -s / fkk;
    }
  }
}
void invert_generic(double* f, const PackedLayout& L, const double* s, double tol,
                    FactorResult* c) {
  invert_body(f, L, s, tol, c);
}
QOR_WIDE_TARGET void invert_wide(double* f, const PackedLayout& L, const double* s, double tol,
                                 FactorResult* c) {
  invert_body(f, L, s, tol, c);
}

// X' X in place over the lower triangle.
inline __attribute__((always_inline)) void gram_body(double* x, const PackedLayout& L) {
  const std::int64_t n = L.n;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t l = i; l < n; ++l) {
      double s = 0.0;
      for (std::int64_t w = l; w < n; ++w) s += x[L.at(w, l)] * x[L.at(w, i)];
      x[L.at(l, i)] = s;
    }
}
void gram_generic(double* x, const PackedLayout& L) { gram_body(x, L); }
QOR_WIDE_TARGET void gram_wide(double* x, const PackedLayout& L) { gram_body(x, L); }

bool use_wide() { return active_cpu_path() == CpuPath::wide; }

void invert_factor(double* f, const PackedLayout& L, const double* s, double tol,
                   FactorResult* c) {
  if (use_wide())
    invert_wide(f, L, s, tol, c);
  else
    invert_generic(f, L, s, tol, c);
}

void form_gram(double* x, const PackedLayout& L) {
  if (use_wide())
    gram_wide(x, L);
  else
    gram_generic(x, L);
}

void store_outputs(const FactorResult& r, double* log_det, std::int32_t* rank) {
  if (log_det) *log_det = r.log_det;
  if (rank) *rank = r.rank;
}

}  // namespace

int packed_cholesky(double* a, int n, double* log_det, std::int32_t* rank, std::int16_t mode,
                    std::int16_t storage, double tol, std::int16_t* definite) {
  if (log_det) *log_det = 0.0;
  if (rank) *rank = 0;
  if (definite) *definite = 1;
  if (n <= 0) return 0;
  tol = resolve_tolerance(tol);
  PackedLayout L{storage == kPackedByColumns, n};
  double* scale = allocate_numeric<double>(NumericAllocator::main_pool, n);
  for (std::int64_t i = 0; i < n; ++i) scale[i] = std::fabs(a[L.at(i, i)]);
  FactorResult r;
  if (use_wide())
    factor_wide(a, L, scale, tol, &r);
  else
    factor_generic(a, L, scale, tol, &r);
  store_outputs(r, log_det, rank);
  if (r.failed) {
    if (definite) *definite = 0;
    release_numeric(NumericAllocator::main_pool, scale);
    return kStatusNotSemidefinite;
  }
  if (mode != 1) {
    // The factorization set the columns of the pivots it dropped to 0 and kept the others with
    // a positive root: the inverse drops exactly those. (A root judged against tol times the
    // diagonal would mix the units of a standard deviation and a variance, and drop kept
    // pivots of blocks whose diagonal is above 1 / tol.)
    invert_factor(a, L, scale, 0.0, nullptr);
    form_gram(a, L);
  }
  release_numeric(NumericAllocator::main_pool, scale);
  return 0;
}

void packed_factor_inverse(double* f, int n, double* log_det, std::int32_t* rank,
                          std::int16_t mode, std::int16_t storage, double tol) {
  if (log_det) *log_det = 0.0;
  if (rank) *rank = 0;
  if (n <= 0) return;
  tol = resolve_tolerance(tol);
  PackedLayout L{storage == kPackedByColumns, n};
  if (mode >= 2) {
    form_gram(f, L);
    return;
  }
  double* scale = allocate_numeric<double>(NumericAllocator::main_pool, n);
  for (std::int64_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (std::int64_t m = 0; m <= j; ++m) s += f[L.at(j, m)] * f[L.at(j, m)];
    scale[j] = s;
  }
  FactorResult r;
  invert_factor(f, L, scale, tol, &r);
  store_outputs(r, log_det, rank);
  if (mode <= 0) form_gram(f, L);
  release_numeric(NumericAllocator::main_pool, scale);
}
