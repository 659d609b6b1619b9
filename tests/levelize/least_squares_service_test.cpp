// The least-squares service against dense references computed here from the design rows:
// normal-equation solutions by Gaussian elimination, group means for a rank-deficient
// one-way design, a dense Cholesky factor and triangular inverse; the cache's codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "levelize/least_squares_kernels.h"
#include "levelize/least_squares_service.h"
#include "numeric/numeric_host.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// Packed crossproducts of [X | Y] by direct sums, the order the service expects.
std::vector<double> packed_crossproducts(const Matrix& xy) {
  const std::size_t v = xy[0].size();
  std::vector<double> a(v * (v + 1) / 2, 0.0);
  for (const auto& row : xy)
    for (std::size_t i = 0; i < v; ++i)
      for (std::size_t j = 0; j <= i; ++j) a[i * (i + 1) / 2 + j] += row[i] * row[j];
  return a;
}

// Solves the dense system M b = c by Gaussian elimination with partial pivoting.
std::vector<double> dense_solve(Matrix m, std::vector<double> c) {
  const std::size_t n = c.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t best = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::fabs(m[i][k]) > std::fabs(m[best][k])) best = i;
    std::swap(m[k], m[best]);
    std::swap(c[k], c[best]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = m[i][k] / m[k][k];
      for (std::size_t j = k; j < n; ++j) m[i][j] -= f * m[k][j];
      c[i] -= f * c[k];
    }
  }
  std::vector<double> b(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = c[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= m[i][j] * b[j];
    b[i] = s / m[i][i];
  }
  return b;
}

struct Service {
  LevelizationContext context{};
  std::vector<double> xpx;
  Service(const Matrix& xy, int p, int r) {
    context.least_squares.equation_count = p;
    context.least_squares.response_count = r;
    xpx = packed_crossproducts(xy);
    // The cache owns what it holds: hand it a block it can free.
    auto* owned = static_cast<double*>(
        numeric_host().allocate(NumericAllocator::main_pool, xpx.size() * sizeof(double)));
    std::memcpy(owned, xpx.data(), xpx.size() * sizeof(double));
    get_derived_matrix(&context, kLsStore, {.store_code = kLsCrossproducts, .store_value = owned});
  }
  ~Service() { get_derived_matrix(&context, kLsFreeCache); }
};

// Intercept, two covariates, one response.
const Matrix kRegression = {
    {1, 1.0, 3.0, 2.1}, {1, 2.0, 1.0, 3.9}, {1, 3.0, 4.0, 6.2},
    {1, 4.0, 1.5, 7.8}, {1, 5.0, 2.5, 10.1}, {1, 6.0, 0.5, 11.7},
};

TEST(LeastSquaresService, SolveMatchesNormalEquationsForFullRankDesign) {
  Service s(kRegression, 3, 1);
  Matrix xtx(3, std::vector<double>(3, 0.0));
  std::vector<double> xty(3, 0.0);
  for (const auto& row : kRegression)
    for (int i = 0; i < 3; ++i) {
      xty[i] += row[i] * row[3];
      for (int j = 0; j < 3; ++j) xtx[i][j] += row[i] * row[j];
    }
  const std::vector<double> beta = dense_solve(xtx, xty);
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  LeastSquaresSolution* sol = least_squares_solve(&s.context, identity, 3, 0, "dves");
  ASSERT_NE(sol->estimates, nullptr);
  EXPECT_EQ(sol->rank, 3);
  EXPECT_EQ(sol->count, 3);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(sol->estimates[j], beta[j], 1e-10) << j;
  // Covariance block: (X'X)^-1, column by column from the dense solver.
  for (int j = 0; j < 3; ++j) {
    std::vector<double> unit(3, 0.0);
    unit[j] = 1.0;
    const std::vector<double> column = dense_solve(xtx, unit);
    for (int i = j; i < 3; ++i)
      EXPECT_NEAR(sol->covariance[i * (i + 1) / 2 + j], column[i], 1e-10) << i << "," << j;
  }
  // E' (L S L')^-1 E with L = I is the model sum of squares b'X'Xb.
  double model_ss = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) model_ss += beta[i] * xtx[i][j] * beta[j];
  EXPECT_NEAR(sol->swept[0], model_ss, 1e-8 * model_ss);
  free_least_squares_solution(sol);
}

// One-way layout: intercept, two group indicators (the second is dependent), response.
const Matrix kOneWay = {
    {1, 1, 0, 4.0}, {1, 1, 0, 5.0}, {1, 1, 0, 9.0},
    {1, 0, 1, 2.0}, {1, 0, 1, 3.0},
};

TEST(LeastSquaresService, RankDeficientDesignGivesEstimableContrastsAndSums) {
  Service s(kOneWay, 3, 1);
  const double mean1 = (4.0 + 5.0 + 9.0) / 3, mean2 = 2.5;
  const double sse = (4 - mean1) * (4 - mean1) + (5 - mean1) * (5 - mean1) +
                     (9 - mean1) * (9 - mean1) + 0.25 + 0.25;
  const double yty = 16 + 25 + 81 + 4 + 9;
  struct Case { const char* name; double functions[3]; double expected; };
  const Case cases[] = {
      {"group difference", {0, 1, -1}, mean1 - mean2},
      {"first group mean", {1, 1, 0}, mean1},
      {"second group mean", {1, 0, 1}, mean2},
  };
  for (const Case& c : cases) {
    LeastSquaresSolution* sol = least_squares_solve(&s.context, c.functions, 1, 0, "de");
    EXPECT_NEAR(sol->estimates[0], c.expected, 1e-10) << c.name;
    EXPECT_EQ(sol->rank, 1) << c.name;
    free_least_squares_solution(sol);
  }
  auto* record = static_cast<DependenceRecord*>(get_derived_matrix(&s.context, kLsDependence));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->accepted[0], 1);
  EXPECT_EQ(record->accepted[1], 1);
  EXPECT_EQ(record->accepted[2], 0);
  // Column 2 = column 0 - column 1: both earlier columns are recorded with magnitude 1.
  EXPECT_NEAR(std::fabs(record->matrix[0 * 4 + 2]), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(record->matrix[1 * 4 + 2]), 1.0, 1e-12);
  struct Block { const char* name; std::int32_t code; std::int32_t argument; double expected; };
  const Block blocks[] = {
      {"residual", kLsResidualBlock, 0, sse},
      {"residual, negative argument", kLsResidualBlock, -3, sse},
      {"response crossproducts", kLsResponseCrossproducts, -1, yty},
      {"model block", kLsModelBlock, 0, yty - sse},
  };
  for (const Block& b : blocks)
    EXPECT_NEAR(*static_cast<double*>(get_derived_matrix(&s.context, b.code, {.response = b.argument})),
                b.expected, 1e-9) << b.name;
  // The swept dependent column is zeroed outside its diagonal.
  auto* swept = static_cast<double*>(get_derived_matrix(&s.context, kLsSwept));
  EXPECT_EQ(swept[3 + 0], 0.0);
  EXPECT_EQ(swept[3 + 1], 0.0);
  EXPECT_EQ(swept[6 + 2], 0.0);
}

TEST(LeastSquaresService, CacheKeepsValuesUntilFreedAndSweepsInPlaceOnRequest) {
  Service s(kRegression, 3, 1);
  void* first = get_derived_matrix(&s.context, kLsSwept);
  EXPECT_EQ(get_derived_matrix(&s.context, kLsSwept), first);
  EXPECT_EQ(get_derived_matrix(&s.context, 11), nullptr);
  EXPECT_EQ(get_derived_matrix(&s.context, 13), nullptr);

  Service in_place(kRegression, 3, 1);
  in_place.context.least_squares.option_flags = 1;
  void* xpx = get_derived_matrix(&in_place.context, kLsCrossproducts);
  EXPECT_EQ(get_derived_matrix(&in_place.context, kLsSwept), xpx);
  // The dependence record after an in-place sweep comes from a temporary copy.
  auto* record = static_cast<DependenceRecord*>(get_derived_matrix(&in_place.context, kLsDependence));
  EXPECT_EQ(record->accepted[0] + record->accepted[1] + record->accepted[2], 3);
}

TEST(LeastSquaresService, CholeskyAndInverseFactorMatchDenseFactorization) {
  Service s(kRegression, 3, 1);
  const std::vector<double>& a = s.xpx;
  const int v = 4;
  // Dense Cholesky by the textbook recurrence.
  Matrix l(v, std::vector<double>(v, 0.0));
  for (int i = 0; i < v; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = a[i * (i + 1) / 2 + j];
      for (int m = 0; m < j; ++m) sum -= l[i][m] * l[j][m];
      l[i][j] = i == j ? std::sqrt(sum) : sum / l[j][j];
    }
  auto* factor = static_cast<double*>(get_derived_matrix(&s.context, kLsCholesky));
  for (int i = 0; i < v; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(factor[i * (i + 1) / 2 + j], l[i][j], 1e-9) << i << j;
  // Leading 3-by-3 inverse of the factor by forward substitution.
  auto* inverse = static_cast<double*>(get_derived_matrix(&s.context, kLsInverseFactor));
  for (int j = 0; j < 3; ++j)
    for (int i = j; i < 3; ++i) {
      double sum = i == j ? 1.0 : 0.0;
      for (int m = j; m < i; ++m) sum -= l[i][m] * inverse[m * (m + 1) / 2 + j];
      EXPECT_NEAR(inverse[i * (i + 1) / 2 + j], sum / l[i][i], 1e-9) << i << j;
    }
}

TEST(LeastSquaresKernels, GaussJordanInverseSkipsNegligiblePivots) {
  struct Case { const char* name; std::vector<double> packed; std::vector<double> expected; };
  const Case cases[] = {
      {"full", {2, 1, 4, 3, 5, 8}, {0.5, -0.125, 0.25, -0.109375, -0.15625, 0.125}},
      {"zero middle pivot", {2, 1, 0, 3, 5, 8}, {0.5, 0.5, 0, -0.1875, 0, 0.125}},
  };
  for (const Case& c : cases) {
    std::vector<double> m = c.packed;
    double work[3];
    packed_gauss_jordan_inverse(m.data(), 3, work, 1e-12);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(m[i], c.expected[i], 1e-14) << c.name << i;
  }
}

}  // namespace
