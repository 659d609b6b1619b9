// Packed Cholesky and inversion against LAPACK dpptrf/dpptri on seeded SPD matrices,
// generalized inverses of semidefinite and exactly singular matrices (A G A = A), and
// the stated edge cases (status 103, repeated row, zero matrix, default tolerance).
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/cpu_dispatch.h"
#include "qor/abi/missing_value.h"
#include "numeric/packed_cholesky.h"
#include "numeric_test_support.h"

namespace {

// Checks the packed factorization and inversion against LAPACK or against properties the result
// must have. Each TEST_P runs once per CpuPath: the fixture forces the path before the test and
// resets it afterwards. lapack_factor supplies the reference factor, inverse and log-determinant
// for positive definite input, while generalized_inverse_error judges singular input, where no
// ordinary inverse exists. The routines under test overwrite their matrix, so the tests pass
// copies whenever the input is needed again.
struct LapackFactor {
  std::vector<double> factor, inverse;
  double log_det = 0.0;
};

LapackFactor lapack_factor(const std::vector<double>& packed, int n) {
  LapackFactor r;
  r.factor = packed;
  int info = 0;
  // LAPACK's upper triangle packed by columns puts element (i, j) at j * (j + 1) / 2 + i, the same
  // place as (j, i) in the lower triangle by rows. The arrays therefore need no conversion, and
  // the result reads as L by rows.
  dpptrf_("U", &n, r.factor.data(), &info);
  EXPECT_EQ(info, 0);
  // The determinant is the product of the squared diagonal entries of L, hence twice the sum of
  // their logarithms.
  for (int i = 0; i < n; ++i) r.log_det += 2.0 * std::log(r.factor[tri(i, i)]);
  // dpptri replaces the factor with the inverse, so it works on a copy.
  r.inverse = r.factor;
  dpptri_("U", &n, r.inverse.data(), &info);
  EXPECT_EQ(info, 0);
  return r;
}

// Largest |A G A - A| relative to the largest |A|.
double generalized_inverse_error(const Dense& a, const Dense& g, int n) {
  Dense aga = matmul(matmul(a, g, n, n, n), a, n, n, n);
  // A must have a nonzero entry, since this scale is the divisor below.
  double scale = 0.0;
  for (double v : a) scale = std::fmax(scale, std::fabs(v));
  return max_diff(aga, a) / scale;
}

class PackedCholesky : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override { force_cpu_path(GetParam()); }
  // The forced path would otherwise stay in effect for tests that run later in the same process.
  void TearDown() override { reset_cpu_path(); }
};

TEST_P(PackedCholesky, MatchesLapackOnPositiveDefinite) {
  std::mt19937_64 rng(20261214);
  for (int n : {1, 2, 7, 40, 120}) {
    // With n + 5 rows, more than columns, the random X has full column rank and X'X is positive
    // definite.
    Dense x = random_matrix(rng, n + 5, n);
    std::vector<double> a = to_packed(gram(x, n + 5, n), n);
    LapackFactor ref = lapack_factor(a, n);

    std::vector<double> f = a, inv = a;
    // The outputs start at values the checks below would reject, so a result that is not written
    // shows up.
    double log_det = 1, log_det_inv = 1;
    std::int32_t rank = -1, rank_inv = -1;
    std::int16_t definite = -1;
    // Mode 1 leaves the factor L in the array and mode 0 the inverse. The last output is optional:
    // the second call passes null for it.
    EXPECT_EQ(packed_cholesky(f.data(), n, &log_det, &rank, 1, kPackedByRows, missing_value(),
                              &definite), 0);
    EXPECT_EQ(packed_cholesky(inv.data(), n, &log_det_inv, &rank_inv, 0, kPackedByRows, 1e-12,
                              nullptr), 0);
    EXPECT_LT(max_diff(f, ref.factor), 1e-10) << "n=" << n;
    EXPECT_LT(max_diff(inv, ref.inverse), 1e-8 * (1 + std::fabs(ref.inverse[0]))) << "n=" << n;
    EXPECT_NEAR(log_det, ref.log_det, 1e-9 * (1 + std::fabs(ref.log_det)));
    // Exact equality: the mode and the slightly different tolerance must not affect the pivots
    // from which the log-determinant is summed.
    EXPECT_EQ(log_det_inv, log_det);
    EXPECT_EQ(rank, n);
    EXPECT_EQ(definite, 1);

    // Inverting the factor alone: mode 1 gives L^-1, mode 0 the full inverse.
    std::vector<double> li = f, full = f, gram_only;
    double ld = 0;
    std::int32_t rk = 0;
    packed_factor_inverse(li.data(), n, &ld, &rk, 1, kPackedByRows, missing_value());
    EXPECT_EQ(rk, n);
    EXPECT_NEAR(ld, ref.log_det, 1e-9 * (1 + std::fabs(ref.log_det)));
    // The part above the diagonal stays zero, as matmul needs full square matrices and the packed
    // arrays hold just the lower triangle.
    Dense l_dense(n * n, 0.0), li_dense(n * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        l_dense[i * n + j] = f[tri(i, j)];
        li_dense[i * n + j] = li[tri(i, j)];
      }
    Dense ident = matmul(l_dense, li_dense, n, n, n);
    // Taking 1 off the diagonal turns the comparison with the identity into one with zero.
    for (int i = 0; i < n; ++i) ident[i * n + i] -= 1.0;
    EXPECT_LT(max_diff(ident, Dense(n * n, 0.0)), 1e-9) << "L L^-1 = I, n=" << n;
    packed_factor_inverse(full.data(), n, nullptr, nullptr, 0, kPackedByRows, missing_value());
    EXPECT_LT(max_diff(full, ref.inverse), 1e-8 * (1 + std::fabs(ref.inverse[0])));
    // Mode 2 starts from L^-1 and forms the product of its transpose with itself, which is A^-1.
    // It meets no pivots, so rank and log-determinant come back as 0 in place of the 5 set here.
    gram_only = li;
    ld = 5;
    rk = 5;
    packed_factor_inverse(gram_only.data(), n, &ld, &rk, 2, kPackedByRows, missing_value());
    EXPECT_EQ(rk, 0);
    EXPECT_EQ(ld, 0.0);
    EXPECT_LT(max_diff(gram_only, ref.inverse), 1e-8 * (1 + std::fabs(ref.inverse[0])));
  }
}

TEST_P(PackedCholesky, GeneralizedInverseOfDeficientMatrices) {
  std::mt19937_64 rng(7);
  struct Case {
    const char* name;
    int n, rows;
    bool duplicate_column;
    int rank;
  };
  const Case cases[] = {
      {"semidefinite X'X with fewer rows", 8, 5, false, 5},
      {"exactly singular: column 3 repeats column 1", 6, 12, true, 5},
  };
  for (const Case& c : cases) {
    Dense x = random_matrix(rng, c.rows, c.n);
    // Copying column 1 into column 3 makes the fourth pivot vanish up to rounding, which leaves 5
    // of the 6 pivots.
    if (c.duplicate_column)
      for (int r = 0; r < c.rows; ++r) x[r * c.n + 3] = x[r * c.n + 1];
    Dense a = gram(x, c.rows, c.n);
    std::vector<double> g = to_packed(a, c.n);
    double log_det = 0;
    std::int32_t rank = 0;
    std::int16_t definite = 0;
    ASSERT_EQ(packed_cholesky(g.data(), c.n, &log_det, &rank, 0, kPackedByRows, missing_value(),
                              &definite), 0) << c.name;
    EXPECT_EQ(rank, c.rank) << c.name;
    // Dropped pivots do not count against definiteness: a semidefinite matrix still reports 1.
    EXPECT_EQ(definite, 1) << c.name;
    EXPECT_LT(generalized_inverse_error(a, to_dense(g, c.n), c.n), 1e-9) << c.name;
    // Log-determinant over the kept pivots: the leading block of the kept columns.
    int kept = c.duplicate_column ? 3 : c.rank;
    Dense lead(kept * kept);
    for (int i = 0; i < kept; ++i)
      for (int j = 0; j < kept; ++j) lead[i * kept + j] = a[i * c.n + j];
    double tail = 0.0;
    if (c.duplicate_column) {
      // Kept pivots 0, 1, 2, 4, 5: the determinant of that principal submatrix.
      const int keep[] = {0, 1, 2, 4, 5};
      // Column 3 adds nothing to the later pivots once it is dropped, so the product of the kept
      // ones equals the determinant of the matrix without row and column 3.
      Dense sub(25);
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) sub[i * 5 + j] = a[keep[i] * c.n + keep[j]];
      EXPECT_NEAR(log_det, lapack_factor(to_packed(sub, 5), 5).log_det, 1e-9) << c.name;
    } else {
      EXPECT_NEAR(log_det + tail, lapack_factor(to_packed(lead, kept), kept).log_det, 1e-8)
          << c.name;
    }
  }
}

TEST_P(PackedCholesky, StatedEdgeCases) {
  struct Case {
    const char* name;
    int n;
    // Lower triangle by rows: {1, 2, 1} stands for [[1, 2], [2, 1]].
    std::vector<double> a;
    std::int16_t mode;
    double tol;
    int status;
    std::int32_t rank;
    std::int16_t definite;
    // Expected array after the call: the factor in mode 1, the inverse in mode 0.
    std::vector<double> result;
  };
  const double miss = missing_value();
  // The second pivot is a22 - l21^2. For {1, 2, 1} it is 1 - 4 = -3, which gives status 103 and
  // leaves the last entry at 1. For {4, 2, 2} l21 is 2 / 2 = 1, so the pivot is 2 - 1 = 1, equal
  // to the threshold 0.5 * 2, and is dropped. In the last case it is about -5e-5, close enough to
  // zero to be dropped without an error.
  const Case cases[] = {
      {"indefinite 2x2: second pivot -3", 2, {1, 2, 1}, 1, miss, 103, 1, 0, {1, 2, 1}},
      {"repeated row: second pivot dropped", 2, {1, 1, 1}, 0, miss, 0, 1, 1, {1, 0, 0}},
      {"zero matrix", 3, {0, 0, 0, 0, 0, 0}, 0, miss, 0, 0, 1, {0, 0, 0, 0, 0, 0}},
      {"pivot equal to its threshold is dropped", 2, {4, 2, 2}, 1, 0.5, 0, 1, 1, {2, 1, 0}},
      {"small negative pivot is dropped, not failed", 2, {1, 1, 1 - 5e-5}, 1, miss, 0, 1, 1,
       {1, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.a;
    double log_det = 9;
    std::int32_t rank = 9;
    std::int16_t definite = 9;
    int status = packed_cholesky(a.data(), c.n, &log_det, &rank, c.mode, kPackedByRows, c.tol,
                                 &definite);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(rank, c.rank) << c.name;
    EXPECT_EQ(definite, c.definite) << c.name;
    // Compared without a tolerance, so the entries of a dropped pivot must be exactly 0.
    EXPECT_EQ(a, c.result) << c.name;
  }
  double log_det = 9;
  std::int32_t rank = 9;
  // Order 0 succeeds with a null matrix, and both outputs are still set to 0.
  EXPECT_EQ(packed_cholesky(nullptr, 0, &log_det, &rank, 0, kPackedByRows, 0, nullptr), 0);
  EXPECT_EQ(log_det, 0.0);
  EXPECT_EQ(rank, 0);
}

TEST_P(PackedCholesky, MissingToleranceIsTheDefault) {
  // Second pivot 1e-13 relative: dropped under 1.110223024625157e-12, kept under 1e-14.
  std::vector<double> a = {1, 1, 1 + 1e-13}, b = a, c = a;
  std::int32_t r_missing = 0, r_default = 0, r_small = 0;
  packed_cholesky(a.data(), 2, nullptr, &r_missing, 1, kPackedByRows, missing_value(), nullptr);
  packed_cholesky(b.data(), 2, nullptr, &r_default, 1, kPackedByRows, kDefaultSingularTolerance,
                  nullptr);
  packed_cholesky(c.data(), 2, nullptr, &r_small, 1, kPackedByRows, 1e-14, nullptr);
  EXPECT_EQ(r_missing, 1);
  EXPECT_EQ(r_default, 1);
  EXPECT_EQ(r_small, 2);
  // Beyond the equal rank, the two factors must agree in each element.
  EXPECT_EQ(a, b);
}

// The pivot rule is relative, so a matrix in any units keeps the same pivots: A s^2 has the
// inverse A^-1 / s^2, the log-determinant moved by n ln s^2, and full rank. (Correlated
// columns give the later pivots roots well below tol |A_ii| once |A_ii| is above 1 / tol.)
TEST_P(PackedCholesky, InverseScalesWithTheMatrix) {
  std::mt19937_64 rng(4610);
  const int n = 10;
  Dense x = random_matrix(rng, n + 3, n);
  // The columns are changed from left to right, so each takes in the already changed one before
  // it: column 2 becomes x2 + 0.9 x1 + 0.81 x0.
  for (int r = 0; r < n + 3; ++r)
    for (int c = 1; c < n; ++c) x[r * n + c] += 0.9 * x[r * n + c - 1];
  const std::vector<double> a = to_packed(gram(x, n + 3, n), n);
  std::vector<double> unit = a;
  double unit_log_det = 0;
  packed_cholesky(unit.data(), n, &unit_log_det, nullptr, 0, kPackedByRows, kDefaultSingularTolerance, nullptr);
  for (double s : {1e-10, 1e-6, 1e6, 1e10, 1e14}) {
    SCOPED_TRACE(s);
    std::vector<double> scaled = a;
    // A is X'X, so scaling X by s multiplies A by s^2.
    for (double& v : scaled) v *= s * s;
    double log_det = 0;
    std::int32_t rank = 0;
    ASSERT_EQ(packed_cholesky(scaled.data(), n, &log_det, &rank, 0, kPackedByRows, kDefaultSingularTolerance,
                              nullptr), 0);
    EXPECT_EQ(rank, n);
    // For s = 1e6 the expected shift is 10 * ln(1e12), about 276.3. The allowed error grows with
    // the shift because the sum itself becomes that large.
    EXPECT_NEAR(log_det, unit_log_det + n * std::log(s * s), 1e-9 * std::fabs(n * std::log(s * s)) + 1e-9);
    for (std::size_t k = 0; k < a.size(); ++k)
      EXPECT_NEAR(scaled[k] * s * s, unit[k], 1e-9 * (1 + std::fabs(unit[k]))) << k;
  }
}

TEST_P(PackedCholesky, ColumnStorageGivesTheSameInverse) {
  std::mt19937_64 rng(99);
  const int n = 9;
  Dense a = gram(random_matrix(rng, 12, n), 12, n);
  std::vector<double> rows = to_packed(a, n), cols(rows.size());
  // Position of (i, j), i >= j, in the lower triangle by columns. Column j starts after j columns
  // of n, n - 1, ... elements: with n = 9, (1, 1) is at 1 * 18 / 2 = 9, while tri puts it at 2.
  auto col_at = [n](int i, int j) { return j * (2 * n - j + 1) / 2 + i - j; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) cols[col_at(i, j)] = a[i * n + j];
  packed_cholesky(rows.data(), n, nullptr, nullptr, 0, kPackedByRows, missing_value(), nullptr);
  packed_cholesky(cols.data(), n, nullptr, nullptr, 0, kPackedByColumns, missing_value(), nullptr);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(cols[col_at(i, j)], rows[tri(i, j)], 1e-12 * (1 + std::fabs(rows[tri(i, j)])));
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, PackedCholesky,
                         ::testing::Values(CpuPath::generic, CpuPath::wide),
                         [](const auto& info) {
                           // The returned text becomes the suffix of the test name, so a failure
                           // shows which path it came from.
                           return info.param == CpuPath::wide ? "wide" : "generic";
                         });

}  // namespace
