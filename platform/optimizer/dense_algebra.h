// Small dense vector and matrix helpers for the techniques: the problems have few parameters
// (tens at most), so every matrix is a full n x n array stored by rows.
#pragma once

#include <cstddef>
#include <vector>

using Vector = std::vector<double>;

struct Matrix {
  std::size_t n = 0;
  std::vector<double> a;  // element (i, j) at i n + j
  Matrix() = default;
  explicit Matrix(std::size_t order) : n(order), a(order * order, 0.0) {}
  double& at(std::size_t i, std::size_t j) { return a[i * n + j]; }
  double at(std::size_t i, std::size_t j) const { return a[i * n + j]; }
};

double dot(const Vector& x, const Vector& y);
double norm2(const Vector& x);
double max_abs(const Vector& x);
// x - y, element by element.
Vector difference(const Vector& x, const Vector& y);
Matrix identity(std::size_t n, double scale);
Vector multiply(const Matrix& m, const Vector& x);

// The Cholesky factor of A_FF + ridge I over the index set `free`. With `dependence` > 0 a
// column whose pivot is within that share of its diagonal (the rest of it lies in the span of
// the columns before it, up to rounding) is dependent: it is left out of the factor, and a solve
// gives its entry 0 (a solution of A_FF d_F = rhs_F when rhs_F lies in A_FF's range). With 0
// every pivot must be positive. factor() returns false when the matrix is not positive
// (semi)definite; solve() when a result is not finite.
struct SubsetFactor {
  std::vector<std::size_t> free;
  std::vector<double> l;  // lower triangle by rows, free.size() squared
  std::vector<bool> dependent;
  std::size_t dependent_count = 0;
  bool factor(const Matrix& a, const std::vector<std::size_t>& free_set, double ridge, double dependence);
  // d (the full size of rhs): zero outside `free` and at dependent columns.
  bool solve(const Vector& rhs, Vector& d) const;
};

// Solves (A_FF + ridge I) d_F = rhs_F over the index set `free` by Cholesky; entries of `d`
// outside `free` are zero. Returns false when the matrix is not positive definite.
bool solve_on_subset(const Matrix& a, const std::vector<std::size_t>& free, double ridge,
                     const Vector& rhs, Vector& d);

// Unpacks a lower triangle stored by rows into a full symmetric matrix, and back.
Matrix unpack_symmetric(const double* packed, std::size_t n);
void pack_symmetric(const Matrix& m, double* packed);
