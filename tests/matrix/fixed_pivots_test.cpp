// Fixed pivot decisions of the leading columns (mx_fix_pivots, mx_dropped_pivots): the aliased
// fixed columns found in X'X are dropped from C whatever rounding leaves of their pivots, and
// the other fixed columns are kept, in the sparse part of the factor and in its dense tail.
#include <cmath>

#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

// Intercept, a two-level CLASS effect A, a CLASS effect B of `b_levels` levels and a covariate,
// with one random factor of `levels` levels: columns 2 (A2) and 2 + b_levels (the last level of
// B) are linear combinations of earlier columns.
struct AliasedDesign {
  Dense c;    // mixed-model equations, G-inverse lambda I
  Dense xtx;  // their fixed block
  int p = 0;
  std::vector<int> aliased;
};

AliasedDesign aliased_design(int b_levels, int levels, double lambda) {
  AliasedDesign d;
  d.p = 4 + b_levels;
  std::vector<DesignRow> rows;
  uint64_t s = 25;
  auto next = [&s] { return (s = s * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int k = 0; k < 400; ++k) {
    DesignRow r;
    r.entries.push_back({0, 1.0});
    r.entries.push_back({1 + static_cast<int>(next() % 2), 1.0});
    r.entries.push_back({3 + static_cast<int>(next() % b_levels), 1.0});
    r.entries.push_back({d.p - 1, static_cast<double>(next() % 1000) / 250.0});
    r.entries.push_back({d.p + static_cast<int>(next() % levels), 1.0});
    rows.push_back(r);
  }
  d.c = mixed_model_equations(rows, d.p, levels, lambda);
  d.xtx = Dense::zeros(d.p);
  for (int i = 0; i < d.p; ++i) {
    for (int j = 0; j < d.p; ++j) d.xtx(i, j) = d.c(i, j);
  }
  d.aliased = {2, 2 + b_levels};
  return d;
}

// Adds `share` x c_jj to the diagonal of column j: a pivot that rounding could have left.
Dense with_diagonal_share(Dense c, int j, double share) {
  c(j, j) += share * c(j, j);
  return c;
}

struct PivotCase {
  const char* name;
  int b_levels;  // 4: every fixed column in the sparse part; 36: a dense tail of the factor
};
void PrintTo(const PivotCase& c, std::ostream* os) { *os << c.name; }

class FixedPivots : public MatrixTest, public ::testing::WithParamInterface<PivotCase> {};

// X'X names the aliased columns; C with a pivot left at 1e-10 of its diagonal (above the drop
// tolerance) still drops exactly them, and its solution, rank, log-determinant and inverse
// diagonal equal those of the equations without the perturbation.
TEST_P(FixedPivots, AliasedColumnsOfCrossproductsAreDroppedFromEquations) {
  const AliasedDesign d = aliased_design(GetParam().b_levels, 25, 1.5);
  const int n = d.c.n;
  MatrixObject* xx = load_sparse(d.xtx, -1);
  std::vector<uint8_t> dropped(d.p, 9);
  ASSERT_EQ(xx->methods->mx_dropped_pivots(xx, dropped.data()), 0);
  for (int j = 0; j < d.p; ++j) {
    const bool aliased = j == d.aliased[0] || j == d.aliased[1];
    EXPECT_EQ(dropped[j], aliased ? 1 : 0) << "column " << j;
  }

  const Dense exact = d.c;
  const DenseGInverse ref = dense_g_inverse(exact, fixed_last_order(n, d.p), 1.110223024625157e-12);
  ASSERT_EQ(ref.rank, n - 2);
  const Dense perturbed = with_diagonal_share(exact, d.aliased[1], 1e-10);

  // Without fixed decisions the perturbed pivot is kept: a wrong rank.
  MatrixObject* loose = load_sparse(perturbed, d.p);
  std::vector<double> rhs(n), x(n);
  for (int i = 0; i < n; ++i) rhs[i] = 1.0 + std::cos(0.3 * i);
  ASSERT_EQ(loose->methods->mx_solve(loose, rhs.data(), x.data(), 1), 0);
  EXPECT_EQ(loose->rank, n - 1);

  MatrixObject* c = load_sparse(perturbed, d.p);
  ASSERT_EQ(c->methods->mx_fix_pivots(c, dropped.data(), d.p), 0);
  ASSERT_EQ(c->methods->mx_solve(c, rhs.data(), x.data(), 1), 0);
  EXPECT_EQ(c->rank, ref.rank);
  EXPECT_TRUE(close(c->log_determinant, ref.log_determinant))
      << c->log_determinant << " vs " << ref.log_determinant;
  const std::vector<double> want = multiply(ref.inverse, rhs);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(close(x[i], want[i], 1e-8)) << "column " << i;
  std::vector<double> diag(n, -1.0);
  ASSERT_EQ(c->methods->mx_inverse_diagonal(c, diag.data()), 0);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(close(diag[i], ref.inverse(i, i), 1e-8)) << "column " << i;
  std::vector<uint8_t> c_dropped(n, 9);
  ASSERT_EQ(c->methods->mx_dropped_pivots(c, c_dropped.data()), 0);
  for (int j = 0; j < n; ++j) EXPECT_EQ(c_dropped[j], j < d.p ? dropped[j] : 0) << "column " << j;
}

// A kept fixed column stays kept when its pivot is positive but below the drop tolerance.
TEST_P(FixedPivots, KeptColumnSurvivesASmallPivot) {
  const AliasedDesign d = aliased_design(GetParam().b_levels, 25, 1.5);
  const int n = d.c.n;
  // Column 2 (A2) becomes independent by a tiny share of its own diagonal.
  const Dense c = with_diagonal_share(d.c, 2, 1e-13);
  std::vector<uint8_t> drop(d.p, 0);
  drop[d.aliased[1]] = 1;
  MatrixObject* m = load_sparse(c, d.p);
  std::vector<double> t(n), x(n);
  for (int i = 0; i < n; ++i) t[i] = (i == d.aliased[1]) ? 0.0 : 0.5 - 0.01 * i;
  const std::vector<double> ct = multiply(c, t);
  ASSERT_EQ(m->methods->mx_solve(m, ct.data(), x.data(), 1), 0);
  EXPECT_EQ(m->rank, n - 2);  // by the tolerance: A2 goes
  ASSERT_EQ(m->methods->mx_fix_pivots(m, drop.data(), d.p), 0);
  ASSERT_EQ(m->methods->mx_solve(m, ct.data(), x.data(), 1), 0);
  EXPECT_EQ(m->rank, n - 1);
  EXPECT_NE(x[2], 0.0);
  EXPECT_EQ(x[d.aliased[1]], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FixedPivots,
                         ::testing::Values(PivotCase{"sparse_part", 4}, PivotCase{"dense_tail", 36}),
                         [](const auto& info) { return std::string(info.param.name); });

// The decisions survive a rebuild with the same order (the REPEATED road empties C on every
// evaluation) and go with an order below their count; count 0 returns to the tolerance.
TEST_F(MatrixTest, FixedPivotsSurviveARebuild) {
  const AliasedDesign d = aliased_design(4, 10, 2.0);
  const int n = d.c.n;
  const Dense perturbed = with_diagonal_share(d.c, d.aliased[0], 1e-10);
  std::vector<uint8_t> drop(d.p, 0);
  drop[d.aliased[0]] = drop[d.aliased[1]] = 1;
  MatrixObject* m = load_sparse(perturbed, d.p);
  ASSERT_EQ(m->methods->mx_fix_pivots(m, drop.data(), d.p), 0);
  ASSERT_EQ(m->methods->mx_set_order(m, n, n), 0);
  add_dense(m, perturbed);
  ASSERT_EQ(m->methods->mx_finish(m, host_missing()), 0);
  std::vector<double> rhs(n, 1.0), x(n);
  ASSERT_EQ(m->methods->mx_solve(m, rhs.data(), x.data(), 1), 0);
  EXPECT_EQ(m->rank, n - 2);
  ASSERT_EQ(m->methods->mx_fix_pivots(m, nullptr, 0), 0);
  ASSERT_EQ(m->methods->mx_solve(m, rhs.data(), x.data(), 1), 0);
  EXPECT_EQ(m->rank, n - 1);
}

TEST_F(MatrixTest, FixedPivotsRefuseBadOperands) {
  MatrixObject* s = create_sparse(3);
  MatrixObject* b = create_dense(3);
  std::vector<uint8_t> drop(4, 0);
  EXPECT_EQ(s->methods->mx_fix_pivots(s, drop.data(), 4), 104);
  EXPECT_EQ(s->methods->mx_fix_pivots(s, drop.data(), -1), 104);
  EXPECT_EQ(s->methods->mx_fix_pivots(s, nullptr, 2), 100);
  EXPECT_EQ(b->methods->mx_fix_pivots(b, drop.data(), 2), 106);
  EXPECT_EQ(b->methods->mx_dropped_pivots(b, drop.data()), 106);
  EXPECT_EQ(s->methods->mx_dropped_pivots(s, drop.data()), 107);  // not finished
}

}  // namespace
}  // namespace qor::matrix::testing
