// Dense and diagonal blocks: generalized inversion by pivot dropping (the module's packed rule:
// drop at or below tol x |a_ii|, fail below -1e-4), element access, dense rows, quadratic forms.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

struct InvertCase {
  std::string name;
  std::vector<double> packed;     // lower triangle by rows
  double tolerance;
  int32_t code;
  int32_t rank;
  std::vector<double> inverse;    // expected packed result (code 0 only)
};
void PrintTo(const InvertCase& c, std::ostream* os) { *os << c.name; }


std::vector<InvertCase> invert_cases() {
  const double missing = host_missing();
  return {
      // Values stated by the packed-inversion rule for these matrices.
      {"repeated_row_drops_second", {1, 1, 1}, missing, 0, 1, {1, 0, 0}},
      {"zero_matrix_rank_zero", {0, 0, 0}, missing, 0, 0, {0, 0, 0}},
      {"clearly_negative_pivot_fails", {1, 2, 1}, missing, 103, 1, {}},
      {"empty_block", {}, missing, 0, 0, {}},
      // [[4, 2, 0], [2, 5, 1], [0, 1, 3]]: its inverse is [[14, -6, 2], [-6, 12, -4], [2, -4, 16]] / 44.
      {"positive_definite",
       {4, 2, 5, 0, 1, 3},
       1e-12,
       0,
       3,
       {14 / 44.0, -6 / 44.0, 12 / 44.0, 2 / 44.0, -4 / 44.0, 16 / 44.0}},
      // The second pivot of [[1, 0.5], [0.5, 1]] is 0.75, exactly 0.75 x |a_11|: dropped.
      {"pivot_at_threshold_dropped", {1, 0.5, 1}, 0.75, 0, 1, {1, 0, 0}},
  };
}

class DenseInvert : public MatrixTest, public ::testing::WithParamInterface<InvertCase> {};

TEST_P(DenseInvert, FollowsThePackedRule) {
  const InvertCase& tc = GetParam();
  int n = 0;
  while (n * (n + 1) / 2 < static_cast<int>(tc.packed.size())) ++n;
  MatrixObject* b = create_dense(n);
  ASSERT_EQ(b->value_count, static_cast<int64_t>(tc.packed.size()));
  std::copy(tc.packed.begin(), tc.packed.end(), b->values);
  EXPECT_EQ(b->methods->mx_invert_block(b, 1, tc.tolerance), tc.code);
  EXPECT_EQ(b->rank, tc.rank);
  if (tc.code != 0) return;
  for (size_t k = 0; k < tc.inverse.size(); ++k) {
    EXPECT_TRUE(close(b->values[k], tc.inverse[k], 1e-12)) << "element " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DenseInvert, ::testing::ValuesIn(invert_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(MatrixTest, DenseBlockLogDeterminantOverKeptPivots) {
  // [[2, 2, 0], [2, 2, 0], [0, 0, 5]]: pivots 2, 0 (dropped), 5.
  MatrixObject* b = create_dense(3);
  const double packed[6] = {2, 2, 2, 0, 0, 5};
  std::copy(packed, packed + 6, b->values);
  ASSERT_EQ(b->methods->mx_invert_block(b, 1, host_missing()), 0);
  EXPECT_EQ(b->rank, 2);
  EXPECT_TRUE(close(b->log_determinant, std::log(10.0)));
  EXPECT_TRUE(close(b->values[0], 0.5));
  EXPECT_EQ(b->values[2], 0.0);
  EXPECT_TRUE(close(b->values[5], 0.2));
}

// Solves and the inverse diagonal of a dense block use its generalized inverse, block unchanged.
TEST_F(MatrixTest, DenseBlockSolveAndInverseDiagonal) {
  MatrixObject* b = create_dense(3);
  const double packed[6] = {4, 2, 5, 0, 1, 3};
  std::copy(packed, packed + 6, b->values);
  // The inverse is [[14, -6, 2], [-6, 12, -4], [2, -4, 16]] / 44.
  const double rhs[3] = {1, 2, 3};
  double x[3], diag[3];
  ASSERT_EQ(b->methods->mx_solve(b, rhs, x, 1), 0);
  EXPECT_TRUE(close(x[0], 8 / 44.0));
  EXPECT_TRUE(close(x[1], 6 / 44.0));
  EXPECT_TRUE(close(x[2], 42 / 44.0));
  ASSERT_EQ(b->methods->mx_inverse_diagonal(b, diag), 0);
  EXPECT_TRUE(close(diag[1], 12 / 44.0));
  EXPECT_EQ(b->values[2], 5.0);
}

TEST_F(MatrixTest, DiagonalBlockInversion) {
  MatrixObject* d = create_diagonal(4);
  const double diag[4] = {2.0, 0.0, 4.0, -1e-6};
  std::copy(diag, diag + 4, d->values);
  ASSERT_EQ(d->methods->mx_invert_block(d, 1, 1e-12), 0);
  EXPECT_EQ(d->rank, 2);
  EXPECT_TRUE(close(d->log_determinant, std::log(8.0)));
  const std::vector<double> want{0.5, 0.0, 0.25, 0.0};
  EXPECT_EQ(std::vector<double>(d->values, d->values + 4), want);

  d->values[0] = -1.0;
  EXPECT_EQ(d->methods->mx_invert_block(d, 1, 1e-12), 103);
}

// One value over thousands of levels (a variance component's block): log|D| = n x log(v) to
// within two units in its last place, where a plain sum of the equal logs drifts by hundreds.
TEST_F(MatrixTest, DiagonalBlockOfOneValueKeepsItsLogDeterminant) {
  struct Row {
    int order;
    double value;
  };
  const Row rows[] = {{2972, 0.14627794618960367}, {5000, 3.7}, {100000, 0.9}};
  for (const Row& r : rows) {
    MatrixObject* d = create_diagonal(r.order);
    std::fill(d->values, d->values + r.order, r.value);
    ASSERT_EQ(d->methods->mx_invert_block(d, 1, 1e-12), 0);
    const double want = r.order * std::log(r.value);
    const double unit = std::nextafter(std::fabs(want), std::numeric_limits<double>::infinity()) - std::fabs(want);
    EXPECT_EQ(d->rank, r.order);
    EXPECT_NEAR(d->log_determinant, want, 2 * unit) << r.order << " values of " << r.value;
  }
}

TEST_F(MatrixTest, BlockElementsDenseRowsAndQuadraticForm) {
  MatrixObject* b = create_dense(3);
  ASSERT_EQ(b->methods->mx_add_element(b, 0, 2, 1.5, 1), 0);
  ASSERT_EQ(b->methods->mx_add_element(b, 1, 1, 2.0, 1), 0);
  ASSERT_EQ(b->methods->mx_add_element(b, 0, 0, 1.0, 1), 0);
  double v = 0;
  ASSERT_EQ(b->methods->mx_get_element(b, 0, 2, &v), 0);
  EXPECT_EQ(v, 1.5);
  EXPECT_EQ(b->values[3], 1.5);  // (2, 0) of the lower triangle by rows
  std::vector<double> rows(6);
  ASSERT_EQ(b->methods->mx_dense_rows(b, rows.data(), 1), 0);
  EXPECT_EQ(rows, (std::vector<double>{1, 0, 2, 1.5, 0, 0}));
  // v'Bv with v = (1, 2, 3): 1 + 8 + 2 x 1.5 x 3 = 18.
  const double x[3] = {1, 2, 3};
  double q = 0;
  ASSERT_EQ(b->methods->mx_quadratic_form(b, x, &q, 1, 0, 2), 0);
  EXPECT_EQ(q, 18.0);

  // The same matrix as sparse storage gives the same dense rows and quadratic form.
  Dense a = Dense::zeros(3);
  a(0, 0) = 1;
  a(1, 1) = 2;
  a(0, 2) = a(2, 0) = 1.5;
  MatrixObject* s = load_sparse(a, -1);
  std::vector<double> srows(6, -1);
  ASSERT_EQ(s->methods->mx_dense_rows(s, srows.data(), 1), 0);
  EXPECT_EQ(srows, rows);
  ASSERT_EQ(s->methods->mx_quadratic_form(s, x, &q, 1, 0, 2), 0);
  EXPECT_EQ(q, 18.0);

  MatrixObject* d = create_diagonal(2);
  EXPECT_EQ(d->methods->mx_add_element(d, 0, 1, 1.0, 1), 102);
  ASSERT_EQ(d->methods->mx_set_order(d, 3, 3), 0);
  EXPECT_EQ(d->value_count, 3);
  EXPECT_EQ(d->methods->mx_set_order(d, 3, 2), 104);
}

}  // namespace
}  // namespace qor::matrix::testing
