// Dense kernels of the techniques: dot products, norms, products and a Cholesky solve of a
// principal submatrix (the free parameters) with an optional ridge on its diagonal.
#include "dense_algebra.h"

#include <algorithm>
#include <cmath>

double dot(const Vector& x, const Vector& y) {
  double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
  return s;
}

double norm2(const Vector& x) { return std::sqrt(dot(x, x)); }

double max_abs(const Vector& x) {
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}

Vector difference(const Vector& x, const Vector& y) {
  Vector d(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) d[i] = x[i] - y[i];
  return d;
}

Matrix identity(std::size_t n, double scale) {
  Matrix m(n);
  for (std::size_t i = 0; i < n; ++i) m.at(i, i) = scale;
  return m;
}

Vector multiply(const Matrix& m, const Vector& x) {
  Vector y(m.n, 0.0);
  for (std::size_t i = 0; i < m.n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < m.n; ++j) s += m.at(i, j) * x[j];
    y[i] = s;
  }
  return y;
}

bool solve_on_subset(const Matrix& a, const std::vector<std::size_t>& free, double ridge,
                     const Vector& rhs, Vector& d) {
  const std::size_t k = free.size();
  d.assign(a.n, 0.0);
  if (k == 0) return true;
  std::vector<double> l(k * k, 0.0);  // Cholesky factor of A_FF + ridge I, lower triangle
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a.at(free[i], free[j]) + (i == j ? ridge : 0.0);
      for (std::size_t p = 0; p < j; ++p) s -= l[i * k + p] * l[j * k + p];
      if (i == j) {
        if (!(s > 0) || !std::isfinite(s)) return false;
        l[i * k + i] = std::sqrt(s);
      } else {
        l[i * k + j] = s / l[j * k + j];
      }
    }
  }
  std::vector<double> y(k);
  for (std::size_t i = 0; i < k; ++i) {
    double s = rhs[free[i]];
    for (std::size_t p = 0; p < i; ++p) s -= l[i * k + p] * y[p];
    y[i] = s / l[i * k + i];
  }
  for (std::size_t i = k; i-- > 0;) {
    double s = y[i];
    for (std::size_t p = i + 1; p < k; ++p) s -= l[p * k + i] * y[p];
    y[i] = s / l[i * k + i];
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!std::isfinite(y[i])) return false;
    d[free[i]] = y[i];
  }
  return true;
}

Matrix unpack_symmetric(const double* packed, std::size_t n) {
  Matrix m(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) m.at(i, j) = m.at(j, i) = packed[i * (i + 1) / 2 + j];
  return m;
}

void pack_symmetric(const Matrix& m, double* packed) {
  for (std::size_t i = 0; i < m.n; ++i)
    for (std::size_t j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] = m.at(i, j);
}
