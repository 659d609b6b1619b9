// Dense reference matrices of the covariance structures and their inverses through LAPACK.
#include "dense_oracle.h"

#include <algorithm>
#include <cmath>

extern "C" {
// Builds dense covariance matrices element by element from their formulas and inverts them with
// LAPACK's Cholesky routines, which gives the tests an answer that shares no code with the packed
// one. The builders return full symmetric matrices. invert_spd factors and inverts such a matrix,
// and invert_without cuts a singular one down to its kept rows before handing it on. The unpack
// functions bring packed triangles and diagonals to the same full form, so that relative_gap can
// compare them element by element.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

Square vc_matrix(const std::vector<int>& effect_columns, const std::vector<double>& variances) {
  int t = 0;
  for (int c : effect_columns) t += c;
  Square a(static_cast<size_t>(t * t), 0.0);
  int i = 0;
  for (size_t e = 0; e < effect_columns.size(); ++e)
    for (int c = 0; c < effect_columns[e]; ++c, ++i) a[i * t + i] = variances[e];
  return a;
}

Square cs_matrix(int t, double variance, double covariance) {
  Square a(static_cast<size_t>(t * t), covariance);
  for (int i = 0; i < t; ++i) a[i * t + i] += variance;
  return a;
}

Square factor_product(int t, const std::vector<double>& l) {
  Square full(static_cast<size_t>(t * t), 0.0);
  // Reads l in storage order, so it must hold t(t+1)/2 values. For t = 2, {1.5, 0.4, 0.8} gives
  // the product 2.25, 0.6, 0.6, 0.8.
  size_t next = 0;
  for (int i = 0; i < t; ++i)
    for (int j = 0; j <= i; ++j) full[i * t + j] = l[next++];
  Square a(static_cast<size_t>(t * t), 0.0);
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < t; ++j)
      for (int m = 0; m < t; ++m) a[i * t + j] += full[i * t + m] * full[j * t + m];
  return a;
}

Square ar1_matrix(int t, double variance, double rho) {
  Square a(static_cast<size_t>(t * t));
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < t; ++j) a[i * t + j] = variance * std::pow(rho, std::abs(i - j));
  return a;
}

Square csh_matrix(const std::vector<double>& variances, double rho) {
  const int t = static_cast<int>(variances.size());
  Square a(static_cast<size_t>(t * t));
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < t; ++j)
      a[i * t + j] = i == j ? variances[i] : std::sqrt(variances[i]) * std::sqrt(variances[j]) * rho;
  return a;
}

Square uc_matrix(int t, double variance, double rho) {
  Square a(static_cast<size_t>(t * t), variance * rho);
  for (int i = 0; i < t; ++i) a[i * t + i] = variance;
  return a;
}

Square scaled_identity(int t, double value) {
  Square a(static_cast<size_t>(t * t), 0.0);
  for (int i = 0; i < t; ++i) a[i * t + i] = value;
  return a;
}

DenseInverse invert_spd(const Square& a, int n) {
  DenseInverse r;
  r.inverse = a;
  // An empty matrix has log-determinant 0, and LAPACK would refuse a leading dimension of 0. This
  // is reached when every row is dropped.
  if (n == 0) return r;
  int info = 0;
  dpotrf_("L", &n, r.inverse.data(), &n, &info);
  if (info != 0) {
    r.positive_definite = false;
    return r;
  }
  // The determinant is the squared product of the factor's diagonal. It must be read here, because
  // dpotri overwrites the factor with the inverse.
  for (int i = 0; i < n; ++i) r.log_det += 2.0 * std::log(r.inverse[i * n + i]);
  dpotri_("L", &n, r.inverse.data(), &n, &info);
  // Column-major lower triangle is the row-major upper one: mirror it.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) r.inverse[i * n + j] = r.inverse[j * n + i];
  return r;
}

DenseInverse invert_without(const Square& a, int n, const std::vector<int>& dropped) {
  std::vector<int> kept;
  for (int i = 0; i < n; ++i)
    if (std::find(dropped.begin(), dropped.end(), i) == dropped.end()) kept.push_back(i);
  const int m = static_cast<int>(kept.size());
  Square sub(static_cast<size_t>(m * m));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) sub[i * m + j] = a[kept[i] * n + kept[j]];
  DenseInverse small = invert_spd(sub, m);
  DenseInverse r;
  r.log_det = small.log_det;
  r.positive_definite = small.positive_definite;
  // Starting from zeros leaves the dropped rows and columns at 0 once the kept ones are scattered
  // back.
  r.inverse.assign(static_cast<size_t>(n * n), 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) r.inverse[kept[i] * n + kept[j]] = small.inverse[i * m + j];
  return r;
}

Square unpack_lower(const double* packed, int n) {
  Square a(static_cast<size_t>(n * n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = packed[i * (i + 1) / 2 + j];
  return a;
}

Square unpack_diagonal(const double* diagonal, int n) {
  Square a(static_cast<size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) a[i * n + i] = diagonal[i];
  return a;
}

double relative_gap(const Square& a, const Square& b) {
  // Infinity makes a size mismatch fail whatever tolerance the caller uses.
  if (a.size() != b.size()) return INFINITY;
  double gap = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    gap = std::max(gap, std::fabs(a[i] - b[i]) / std::max(1.0, std::fabs(b[i])));
  return gap;
}
