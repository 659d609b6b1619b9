// Dense reference for the likelihood tests: X, Z, G and R as full matrices, V = Z G Z' + R,
// the REML criterion from its textbook formula, and Henderson's mixed-model equations. Written
// from the formulas over LAPACK, independently of the sparse code under test.
#pragma once

#include <string>
#include <vector>

struct Dense {
  int rows = 0;
  int cols = 0;
  std::vector<double> a;  // by rows
  Dense() = default;
  Dense(int r, int c) : rows(r), cols(c), a(static_cast<std::size_t>(r) * c, 0.0) {}
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(i) * cols + j]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(i) * cols + j]; }
};

Dense multiply(const Dense& a, const Dense& b);
Dense transpose(const Dense& a);
Dense add(const Dense& a, const Dense& b);

// Inverse and log-determinant of a symmetric positive definite matrix.
struct SpdInverse {
  Dense inverse;
  double log_det = 0.0;
};
SpdInverse invert_spd(const Dense& a);

// A small data set read from a CSV file with a header line; throws when the file does not open.
std::vector<std::vector<double>> read_csv(const std::string& path);

// The path of a file of tests/likelihood/data, from any working folder.
inline std::string likelihood_data(const std::string& name) {
  return std::string(QOR_SOURCE_DIR) + "/tests/likelihood/data/" + name;
}

// Columns: a column of ones, the values of one variable, indicators of integer codes 1..levels.
Dense design_columns(const std::vector<std::vector<double>>& rows, const std::vector<std::string>& columns);

struct RemlReference {
  double minus2_reml = 0.0;  // (N-p) ln 2pi + ln|V| + ln|X'V^-1 X| + r'V^-1 r
  double profiled_sigma2 = 0.0;  // r'V^-1 r / (N - p) with V = Z G Z' + I
  std::vector<double> beta;
  std::vector<double> u;     // G Z' V^-1 r
};
// The criterion at (G, R); X of full column rank.
RemlReference textbook_reml(const Dense& x, const Dense& z, const Dense& g, const Dense& r,
                            const std::vector<double>& y);

// Henderson's equations for R = I: C = [X'X X'Z; Z'X Z'Z + G^-1], rhs = [X'y; Z'y].
struct HendersonSystem {
  Dense c;
  std::vector<double> rhs;
  double y_y = 0.0;
  double logdet_g = 0.0;
};
HendersonSystem henderson_system(const Dense& x, const Dense& z, const Dense& g,
                                 const std::vector<double>& y);
