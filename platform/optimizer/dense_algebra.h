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

// Solves (A_FF + ridge I) d_F = rhs_F over the index set `free` by Cholesky; entries of `d`
// outside `free` are zero. Returns false when the matrix is not positive definite.
bool solve_on_subset(const Matrix& a, const std::vector<std::size_t>& free, double ridge,
                     const Vector& rhs, Vector& d);

// Unpacks a lower triangle stored by rows into a full symmetric matrix, and back.
Matrix unpack_symmetric(const double* packed, std::size_t n);
void pack_symmetric(const Matrix& m, double* packed);
