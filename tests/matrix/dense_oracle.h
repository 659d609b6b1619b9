// Dense reference for the matrix tests: a generalized inverse chosen greedily in a given column
// order (a column is kept when its pivot against the kept ones exceeds tol x |a_jj|), computed
// with long-double Gauss-Jordan elimination, independent of the sparse code under test.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace qor::matrix::testing {

struct Dense {
  int n = 0;
  std::vector<double> a;  // row-major n x n, symmetric
  double& operator()(int i, int j) { return a[static_cast<size_t>(i) * n + j]; }
  double operator()(int i, int j) const { return a[static_cast<size_t>(i) * n + j]; }
  static Dense zeros(int n) { return Dense{n, std::vector<double>(static_cast<size_t>(n) * n)}; }
};

struct DenseGInverse {
  std::vector<int> kept;      // 1 for a kept column
  Dense inverse;              // A_KK^-1 with zero rows and columns elsewhere
  int rank = 0;
  double log_determinant = 0; // log det A_KK
};

// Inverse of the principal submatrix on `cols` by Gauss-Jordan; also its log-determinant.
inline std::vector<long double> invert_principal(const Dense& a, const std::vector<int>& cols,
                                                 long double* logdet) {
  const size_t m = cols.size();
  std::vector<long double> w(m * 2 * m, 0.0L);
  for (size_t r = 0; r < m; ++r) {
    for (size_t c = 0; c < m; ++c) w[r * 2 * m + c] = a(cols[r], cols[c]);
    w[r * 2 * m + m + r] = 1.0L;
  }
  long double ld = 0.0L;
  for (size_t k = 0; k < m; ++k) {
    size_t piv = k;
    for (size_t r = k + 1; r < m; ++r) {
      if (std::fabs(w[r * 2 * m + k]) > std::fabs(w[piv * 2 * m + k])) piv = r;
    }
    if (piv != k) {
      for (size_t c = 0; c < 2 * m; ++c) std::swap(w[k * 2 * m + c], w[piv * 2 * m + c]);
    }
    const long double d = w[k * 2 * m + k];
    ld += std::log(std::fabs(d));
    for (size_t c = 0; c < 2 * m; ++c) w[k * 2 * m + c] /= d;
    for (size_t r = 0; r < m; ++r) {
      if (r == k) continue;
      const long double f = w[r * 2 * m + k];
      if (f == 0.0L) continue;
      for (size_t c = 0; c < 2 * m; ++c) w[r * 2 * m + c] -= f * w[k * 2 * m + c];
    }
  }
  if (logdet) *logdet = ld;
  std::vector<long double> inv(m * m);
  for (size_t r = 0; r < m; ++r) {
    for (size_t c = 0; c < m; ++c) inv[r * m + c] = w[r * 2 * m + m + c];
  }
  return inv;
}

// Keeps columns greedily in `order`; returns the padded inverse of the kept block.
inline DenseGInverse dense_g_inverse(const Dense& a, const std::vector<int>& order, double tol) {
  DenseGInverse g;
  g.kept.assign(a.n, 0);
  std::vector<int> cols;
  for (int j : order) {
    long double pivot = a(j, j);
    if (!cols.empty()) {
      std::vector<long double> inv = invert_principal(a, cols, nullptr);
      for (size_t r = 0; r < cols.size(); ++r) {
        for (size_t c = 0; c < cols.size(); ++c) {
          pivot -= a(j, cols[r]) * inv[r * cols.size() + c] * a(cols[c], j);
        }
      }
    }
    if (pivot > tol * std::fabs(a(j, j))) {
      cols.push_back(j);
      g.kept[j] = 1;
    }
  }
  long double ld = 0.0L;
  std::vector<long double> inv = invert_principal(a, cols, &ld);
  g.inverse = Dense::zeros(a.n);
  for (size_t r = 0; r < cols.size(); ++r) {
    for (size_t c = 0; c < cols.size(); ++c) {
      g.inverse(cols[r], cols[c]) = static_cast<double>(inv[r * cols.size() + c]);
    }
  }
  g.rank = static_cast<int>(cols.size());
  g.log_determinant = static_cast<double>(ld);
  return g;
}

// y = A x.
inline std::vector<double> multiply(const Dense& a, const std::vector<double>& x) {
  std::vector<double> y(a.n, 0.0);
  for (int i = 0; i < a.n; ++i) {
    long double s = 0.0L;
    for (int j = 0; j < a.n; ++j) s += static_cast<long double>(a(i, j)) * x[j];
    y[i] = static_cast<double>(s);
  }
  return y;
}

// Mixed-model equations C = [X'X X'Z; Z'X Z'Z + lambda I] of a design given by rows of
// (column, value) entries over p fixed and q random columns.
struct DesignRow {
  std::vector<std::pair<int, double>> entries;
};
inline Dense mixed_model_equations(const std::vector<DesignRow>& rows, int p, int q,
                                   double lambda) {
  Dense c = Dense::zeros(p + q);
  for (const DesignRow& r : rows) {
    for (auto [i, x] : r.entries) {
      for (auto [j, y] : r.entries) c(i, j) += x * y;
    }
  }
  for (int k = p; k < p + q; ++k) c(k, k) += lambda;
  return c;
}

}  // namespace qor::matrix::testing
