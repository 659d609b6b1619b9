// Dense reference computations of the likelihood tests over LAPACK's Cholesky routines.
#include "dense_reml_oracle.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" {
// LAPACK's Fortran entry points take every argument by address and read matrices column by column,
// which decides what "U" means for the row-major arrays passed here.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

// The inner sizes must agree (a.cols equals b.rows); nothing here checks it. Products accumulate
// into c, so its elements have to start at zero.
Dense multiply(const Dense& a, const Dense& b) {
  Dense c(a.rows, b.cols);
  for (int i = 0; i < a.rows; ++i)
    for (int k = 0; k < a.cols; ++k)
      for (int j = 0; j < b.cols; ++j) c(i, j) += a(i, k) * b(k, j);
  return c;
}

Dense transpose(const Dense& a) {
  Dense t(a.cols, a.rows);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) t(j, i) = a(i, j);
  return t;
}

// Adds the flat storage element by element, so both matrices must have the same shape.
Dense add(const Dense& a, const Dense& b) {
  Dense c = a;
  for (std::size_t k = 0; k < c.a.size(); ++k) c.a[k] += b.a[k];
  return c;
}

// Factors a copy of a, takes the log determinant from the factor, then turns the factor into the
// inverse in the same storage. Only one triangle of a is read, so a must be symmetric.
SpdInverse invert_spd(const Dense& a) {
  const int n = a.rows;
  SpdInverse out;
  out.inverse = a;
  int info = 0;
  dpotrf_("U", &n, out.inverse.a.data(), &n, &info);
  if (info != 0) throw std::runtime_error("matrix not positive definite");
  // The determinant is the squared product of the factor's diagonal: diag(4, 9) has factor diag(2,
  // 3), giving 2(log 2 + log 3) = log 36. This has to run before dpotri_ overwrites the factor.
  for (int i = 0; i < n; ++i) out.log_det += 2.0 * std::log(out.inverse(i, i));
  dpotri_("U", &n, out.inverse.a.data(), &n, &info);
  // Row-major "U" for LAPACK is the lower triangle here: mirror it.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) out.inverse(j, i) = out.inverse(i, j);
  return out;
}

// Drops the header line and skips empty lines; a cell that does not start with a number makes
// std::stod throw.
std::vector<std::vector<double>> read_csv(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<double> row;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

// Each specification appends its columns in the order given, with k and m as zero-based CSV
// columns. If column 0 holds codes up to 3, {"1", "v2", "c0"} gives 1 + 1 + 3 = 5 columns.
Dense design_columns(const std::vector<std::vector<double>>& rows, const std::vector<std::string>& columns) {
  std::vector<std::vector<double>> cols;
  for (const std::string& s : columns) {
    if (s == "1") {
      cols.emplace_back(rows.size(), 1.0);
    } else if (s[0] == 'v') {  // v<k>: the value of variable k
      const int k = std::stoi(s.substr(1));
      std::vector<double> c;
      for (const auto& r : rows) c.push_back(r[k]);
      cols.push_back(c);
    } else if (s[0] == 'c') {  // c<k>: indicators of the codes of variable k
      const int k = std::stoi(s.substr(1));
      // The largest code sets the column count, so codes 1 and 3 alone still give three columns,
      // the second all zero.
      int levels = 0;
      for (const auto& r : rows) levels = std::max(levels, static_cast<int>(r[k]));
      for (int l = 1; l <= levels; ++l) {
        std::vector<double> c;
        for (const auto& r : rows) c.push_back(static_cast<int>(r[k]) == l ? 1.0 : 0.0);
        cols.push_back(c);
      }
    } else if (s[0] == 's') {  // s<k>,<m>: indicators of variable k times the value of m
      // std::stoi stops at the comma, so "s0,2" yields k = 0 here and m = 2 below. With three
      // levels, a row of code 2 and value 5 becomes 0, 5, 0.
      const int k = std::stoi(s.substr(1));
      const int m = std::stoi(s.substr(s.find(',') + 1));
      int levels = 0;
      for (const auto& r : rows) levels = std::max(levels, static_cast<int>(r[k]));
      for (int l = 1; l <= levels; ++l) {
        std::vector<double> c;
        for (const auto& r : rows) c.push_back(static_cast<int>(r[k]) == l ? r[m] : 0.0);
        cols.push_back(c);
      }
    }
  }
  Dense d(static_cast<int>(rows.size()), static_cast<int>(cols.size()));
  for (int j = 0; j < d.cols; ++j)
    for (int i = 0; i < d.rows; ++i) d(i, j) = cols[j][i];
  return d;
}

// Works from the marginal covariance V = ZGZ' + R: generalized least squares gives beta, and its
// residuals feed the criterion and the random effects. V and X'V^-1X must both be positive
// definite, so x needs full column rank.
RemlReference textbook_reml(const Dense& x, const Dense& z, const Dense& g, const Dense& r,
                            const std::vector<double>& y) {
  const int n = x.rows;
  const int p = x.cols;
  const Dense v = add(multiply(multiply(z, g), transpose(z)), r);
  const SpdInverse vi = invert_spd(v);
  const Dense xt_vi = multiply(transpose(x), vi.inverse);
  const SpdInverse xvx = invert_spd(multiply(xt_vi, x));
  Dense yv(n, 1);
  for (int i = 0; i < n; ++i) yv(i, 0) = y[i];
  const Dense beta = multiply(xvx.inverse, multiply(xt_vi, yv));
  Dense res = yv;
  const Dense fitted = multiply(x, beta);
  for (int i = 0; i < n; ++i) res(i, 0) -= fitted(i, 0);
  const Dense vi_res = multiply(vi.inverse, res);
  double quad = 0.0;
  for (int i = 0; i < n; ++i) quad += res(i, 0) * vi_res(i, 0);

  RemlReference out;
  out.minus2_reml = (n - p) * std::log(2.0 * M_PI) + vi.log_det + xvx.log_det + quad;
  // A common factor on G and R that minimizes the criterion equals quad / (n - p): quad 16 with n
  // = 10 and p = 2 gives 2. minus2_reml itself stays at the G and R passed in.
  out.profiled_sigma2 = quad / (n - p);
  for (int j = 0; j < p; ++j) out.beta.push_back(beta(j, 0));
  const Dense u = multiply(multiply(g, transpose(z)), vi_res);
  for (int j = 0; j < u.rows; ++j) out.u.push_back(u(j, 0));
  return out;
}

// Builds the mixed model equations with an identity residual covariance, so g is relative to a
// residual variance of one. Fixed effects take the first p positions and random effects the next
// q, in both c and rhs.
HendersonSystem henderson_system(const Dense& x, const Dense& z, const Dense& g,
                                 const std::vector<double>& y) {
  const int p = x.cols;
  const int q = z.cols;
  Dense w(x.rows, p + q);
  for (int i = 0; i < x.rows; ++i) {
    for (int j = 0; j < p; ++j) w(i, j) = x(i, j);
    for (int j = 0; j < q; ++j) w(i, p + j) = z(i, j);
  }
  HendersonSystem s;
  s.c = multiply(transpose(w), w);
  // Without random effects there is no G to invert, and c is just X'X.
  if (q > 0) {
    const SpdInverse gi = invert_spd(g);
    s.logdet_g = gi.log_det;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) s.c(p + i, p + j) += gi.inverse(i, j);
  }
  s.rhs.assign(p + q, 0.0);
  for (int i = 0; i < x.rows; ++i) {
    for (int j = 0; j < p + q; ++j) s.rhs[j] += w(i, j) * y[i];
    s.y_y += y[i] * y[i];
  }
  return s;
}
