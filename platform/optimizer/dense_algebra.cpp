// Dense kernels of the techniques: dot products, norms, products and a Cholesky solve of a
// principal submatrix (the free parameters) with an optional ridge on its diagonal.
#include "dense_algebra.h"

#include <algorithm>
#include <cmath>

// Supplies the vector and matrix arithmetic and a Cholesky factorization restricted to an index
// set. SubsetFactor::factor stores the index set, the triangle and the dependence flags that solve
// reads, so it must have returned true first. solve_on_subset runs the pair once with dependence
// detection off.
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

bool SubsetFactor::factor(const Matrix& a, const std::vector<std::size_t>& free_set, double ridge,
                          double dependence) {
  free = free_set;
  const std::size_t k = free.size();
  l.assign(k * k, 0.0);
  dependent.assign(k, false);
  dependent_count = 0;
  for (std::size_t i = 0; i < k; ++i) {
    // Taken before the earlier columns are subtracted, as the yardstick for what is left of the
    // pivot.
    const double diagonal = a.at(free[i], free[i]) + ridge;
    for (std::size_t j = 0; j <= i; ++j) {
      double s = a.at(free[i], free[j]) + (i == j ? ridge : 0.0);
      for (std::size_t p = 0; p < j; ++p) s -= l[i * k + p] * l[j * k + p];
      if (i == j) {
        if (!std::isfinite(s)) return false;
        // With A = [[4,4],[4,4]] and dependence 1e-10, the first pivot is 4 and the second 4 - 2*2
        // = 0, within 4e-10, so column 1 is dependent. The absolute value also admits a pivot that
        // rounding pushed slightly below zero.
        if (dependence > 0 && diagonal >= 0 && std::fabs(s) <= dependence * diagonal) {
          // What is left of this column after the earlier ones is rounding: it adds nothing.
          dependent[i] = true;
          ++dependent_count;
          for (std::size_t p = 0; p < i; ++p) l[i * k + p] = 0.0;
          continue;
        }
        if (!(s > 0)) return false;
        l[i * k + i] = std::sqrt(s);
      } else if (!dependent[j]) {
        l[i * k + j] = s / l[j * k + j];
      }
    }
  }
  return true;
}

bool SubsetFactor::solve(const Vector& rhs, Vector& d) const {
  const std::size_t k = free.size();
  d.assign(rhs.size(), 0.0);
  std::vector<double> y(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    if (dependent[i]) continue;
    double s = rhs[free[i]];
    for (std::size_t p = 0; p < i; ++p) s -= l[i * k + p] * y[p];
    y[i] = s / l[i * k + i];
  }
  // Back substitution with the transpose: column i of l is read below the diagonal. Dependent
  // entries of y stay 0, so they add nothing to the others.
  for (std::size_t i = k; i-- > 0;) {
    if (dependent[i]) continue;
    double s = y[i];
    for (std::size_t p = i + 1; p < k; ++p) s -= l[p * k + i] * y[p];
    y[i] = s / l[i * k + i];
  }
  for (std::size_t i = 0; i < k; ++i) {
    // Entries before the first non-finite one are already in d, so d is usable only when the
    // result is true.
    if (!std::isfinite(y[i])) return false;
    d[free[i]] = y[i];
  }
  return true;
}

bool solve_on_subset(const Matrix& a, const std::vector<std::size_t>& free, double ridge,
                     const Vector& rhs, Vector& d) {
  SubsetFactor factor;
  if (!factor.factor(a, free, ridge, 0.0)) {
    d.assign(a.n, 0.0);
    return false;
  }
  return factor.solve(rhs, d);
}

// Row i starts at i(i+1)/2, so element (2,1) is packed[4], and n = 3 takes 6 values.
Matrix unpack_symmetric(const double* packed, std::size_t n) {
  Matrix m(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) m.at(i, j) = m.at(j, i) = packed[i * (i + 1) / 2 + j];
  return m;
}

// Reads the lower triangle only; any asymmetry in m is dropped.
void pack_symmetric(const Matrix& m, double* packed) {
  for (std::size_t i = 0; i < m.n; ++i)
    for (std::size_t j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] = m.at(i, j);
}
