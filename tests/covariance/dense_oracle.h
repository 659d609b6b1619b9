// Dense reference computations for the covariance tests: textbook covariance matrices of each
// structure, and their inverse and log-determinant through LAPACK, written independently of
// the packed code under test.
#pragma once

#include <vector>

using Square = std::vector<double>;  // n x n by rows

// The textbook matrices. Variances are variances (not standard deviations).
Square vc_matrix(const std::vector<int>& effect_columns, const std::vector<double>& variances);
Square cs_matrix(int t, double variance, double covariance);   // covariance J + variance I
Square factor_product(int t, const std::vector<double>& l);    // L L', L by rows
Square ar1_matrix(int t, double variance, double rho);          // variance rho^|i-j|
Square csh_matrix(const std::vector<double>& variances, double rho);  // sd_i sd_j rho
Square uc_matrix(int t, double variance, double rho);           // variance (rho + (1-rho) I)
Square scaled_identity(int t, double value);

// Inverse and log-determinant of a positive definite matrix (LAPACK dpotrf/dpotri).
struct DenseInverse {
  Square inverse;
  double log_det = 0.0;
  bool positive_definite = true;
};
DenseInverse invert_spd(const Square& a, int n);

// Generalized inverse that drops the listed rows and columns: the inverse of the rest,
// zeros in the dropped rows and columns; log-determinant of the rest.
DenseInverse invert_without(const Square& a, int n, const std::vector<int>& dropped);

// Packed lower triangle by rows to a full symmetric matrix, and a diagonal to a matrix.
Square unpack_lower(const double* packed, int n);
Square unpack_diagonal(const double* diagonal, int n);

// Largest |a - b| relative to max(1, |b|).
double relative_gap(const Square& a, const Square& b);
