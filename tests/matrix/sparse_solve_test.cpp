// Sparse equations against the dense reference: kept set, solutions with several right-hand
// sides, rank, log-determinant, inverse diagonal and the selected inverse on the pattern, for
// positive definite, semidefinite (dependent fixed columns, unobserved levels) and arrow shapes.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

struct SolveCase {
  std::string name;
  Dense c;
  int fixed;  // leading columns eliminated last (-1: all columns in natural order)
};
void PrintTo(const SolveCase& c, std::ostream* os) { *os << c.name; }


// One random factor with `levels` levels over `obs` observations, intercept and covariate
// fixed, and optionally a two-level CLASS effect (A1, A2) that duplicates the intercept.
Dense one_factor_equations(int obs, int levels, bool class_effect, double lambda,
                           bool skip_last_level) {
  const int p = class_effect ? 4 : 2;
  std::vector<DesignRow> rows;
  for (int k = 0; k < obs; ++k) {
    DesignRow r;
    r.entries.push_back({0, 1.0});
    if (class_effect) r.entries.push_back({1 + k % 2, 1.0});
    r.entries.push_back({p - 1, 0.3 * k - 1.0 + 0.01 * k * k});
    const int used = skip_last_level ? levels - 1 : levels;
    r.entries.push_back({p + (k * 7) % used, 1.0});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, p, levels, lambda);
}

// X'X of an intercept, a three-level and a two-level CLASS effect (unbalanced).
Dense class_crossproducts() {
  std::vector<DesignRow> rows;
  const int a_levels[] = {0, 0, 1, 2, 2, 2, 1, 0, 2, 1, 0, 2};
  for (int k = 0; k < 12; ++k) {
    rows.push_back(DesignRow{{{0, 1.0}, {1 + a_levels[k], 1.0}, {4 + (k % 3 == 0 ? 1 : 0), 1.0}}});
  }
  return mixed_model_equations(rows, 6, 0, 0.0);
}

// Two crossed random factors (3 x 3 levels) only, positive definite through lambda.
Dense crossed_random_equations() {
  std::vector<DesignRow> rows;
  for (int k = 0; k < 14; ++k) {
    rows.push_back(DesignRow{{{k % 3, 1.0}, {3 + (k * 2) % 3, 0.5 + 0.1 * k}}});
  }
  return mixed_model_equations(rows, 0, 6, 0.5);
}

// Two crossed random factors (30 x 50 levels), an intercept, a two-level CLASS effect and
// covariates: the second factor and the fixed columns fill in to a dense trailing block of the
// factor (40 columns), where the dependent CLASS level is dropped.
Dense crossed_with_dense_tail(double lambda) {
  const int p = 10;
  std::vector<DesignRow> rows;
  uint64_t s = 7;
  auto next = [&s] { return (s = s * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int k = 0; k < 600; ++k) {
    DesignRow r;
    r.entries.push_back({0, 1.0});
    r.entries.push_back({1 + k % 2, 1.0});
    for (int c = 3; c < p; ++c) r.entries.push_back({c, static_cast<double>(next() % 1000) / 500.0 - 1.0});
    r.entries.push_back({p + static_cast<int>(next() % 30), 1.0});
    r.entries.push_back({p + 30 + static_cast<int>(next() % 50), 1.0});
    rows.push_back(r);
  }
  return mixed_model_equations(rows, p, 80, lambda);
}

std::vector<SolveCase> solve_cases() {
  return {
      {"positive_definite_crossed", crossed_random_equations(), 0},
      {"class_effect_dependent_fixed", one_factor_equations(10, 4, true, 0.8, false), 4},
      {"unobserved_level_zero_g_inverse", one_factor_equations(12, 5, false, 0.0, true), 2},
      {"class_crossproducts_natural_order", class_crossproducts(), -1},
      {"arrow_fixed_last", one_factor_equations(90, 30, true, 2.0, false), 4},
      {"dense_tail_dependent_fixed", crossed_with_dense_tail(1.5), 10},
  };
}

class SparseSolve : public MatrixTest, public ::testing::WithParamInterface<SolveCase> {};

TEST_P(SparseSolve, AgreesWithDenseGeneralizedInverse) {
  const SolveCase& tc = GetParam();
  const int n = tc.c.n;
  const DenseGInverse ref =
      dense_g_inverse(tc.c, fixed_last_order(n, tc.fixed), 1.110223024625157e-12);
  MatrixObject* m = load_sparse(tc.c, tc.fixed);

  // Two right-hand sides: one consistent (C t), one arbitrary.
  std::vector<double> t(n), rhs(2 * n), x(2 * n, -7.0);
  for (int i = 0; i < n; ++i) t[i] = 0.5 - 0.25 * i;
  const std::vector<double> ct = multiply(tc.c, t);
  for (int i = 0; i < n; ++i) {
    rhs[i] = ct[i];
    rhs[n + i] = 1.0 + std::sin(1.0 + i);
  }
  ASSERT_EQ(m->methods->mx_solve(m, rhs.data(), x.data(), 2), 0);
  EXPECT_EQ(m->rank, ref.rank);
  EXPECT_TRUE(close(m->log_determinant, ref.log_determinant)) << m->log_determinant << " vs "
                                                               << ref.log_determinant;
  for (int r = 0; r < 2; ++r) {
    const std::vector<double> b(rhs.begin() + r * n, rhs.begin() + (r + 1) * n);
    const std::vector<double> want = multiply(ref.inverse, b);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(close(x[r * n + i], want[i])) << "rhs " << r << " column " << i << ": "
                                                << x[r * n + i] << " vs " << want[i];
      if (!ref.kept[i]) {
        EXPECT_EQ(x[r * n + i], 0.0) << "dropped column " << i;
      }
    }
  }
  // The consistent right-hand side is reproduced: C x = C t.
  const std::vector<double> cx = multiply(tc.c, std::vector<double>(x.begin(), x.begin() + n));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(close(cx[i], ct[i], 1e-8)) << "row " << i;

  std::vector<double> diag(n, -1.0);
  ASSERT_EQ(m->methods->mx_inverse_diagonal(m, diag.data()), 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(close(diag[i], ref.inverse(i, i))) << "diagonal " << i;
  }

  std::vector<double> z(m->value_count, -1.0);
  ASSERT_EQ(m->methods->mx_selected_inverse(m, z.data()), 0);
  for (int i = 0; i < n; ++i) {
    for (int p = m->row_starts[i]; p < m->row_starts[i + 1]; ++p) {
      const int j = static_cast<int>(m->column_indexes[p]);
      EXPECT_TRUE(close(z[p], ref.inverse(i, j))) << "(" << i << ", " << j << ")";
    }
  }
}

// Several right-hand sides in one call are solved in groups that share each pass over L: every
// solution must be, bit for bit, the one its right-hand side gets alone, whatever the group's
// size and wherever in the group it stands. Unit vectors leave most columns zero in their own
// lane while the others are not, which a group must not let leak from one lane to the next.
TEST_P(SparseSolve, RightHandSidesTogetherGiveTheBitsOfEachAlone) {
  const SolveCase& tc = GetParam();
  const int n = tc.c.n;
  MatrixObject* m = load_sparse(tc.c, tc.fixed);
  constexpr int kMost = 9;  // two full groups and one of one
  std::vector<double> rhs(static_cast<size_t>(kMost) * n, 0.0);
  for (int r = 0; r < kMost; ++r) {
    for (int i = 0; i < n; ++i) {
      double& v = rhs[static_cast<size_t>(r) * n + i];
      if (r % 3 == 1) {
        v = i == (r * 7) % n ? 1.0 : 0.0;
      } else {
        v = std::cos(0.3 * r + 1.7 * i) - (r == 4 && i % 2 == 0 ? 2.0 : 0.0);
      }
    }
  }
  std::vector<double> alone(rhs.size());
  for (int r = 0; r < kMost; ++r) {
    ASSERT_EQ(m->methods->mx_solve(m, rhs.data() + static_cast<size_t>(r) * n,
                                   alone.data() + static_cast<size_t>(r) * n, 1),
              0);
  }
  for (const int count : {2, 3, 4, 5, kMost}) {
    SCOPED_TRACE(count);
    std::vector<double> together(static_cast<size_t>(count) * n, -7.0);
    ASSERT_EQ(m->methods->mx_solve(m, rhs.data(), together.data(), count), 0);
    for (size_t k = 0; k < together.size(); ++k) {
      ASSERT_EQ(std::bit_cast<uint64_t>(together[k]), std::bit_cast<uint64_t>(alone[k]))
          << "right-hand side " << k / n << " column " << k % n << ": " << together[k] << " vs " << alone[k];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseSolve, ::testing::ValuesIn(solve_cases()),
                         [](const auto& info) { return info.param.name; });

// The dependent fixed column that goes is the later one in natural order: the last CLASS level.
TEST_F(MatrixTest, DropsLastLevelOfClassEffect) {
  const Dense xtx = class_crossproducts();
  MatrixObject* m = load_sparse(xtx, -1);
  std::vector<double> rhs(6, 1.0), x(6, 5.0), diag(6);
  ASSERT_EQ(m->methods->mx_solve(m, rhs.data(), x.data(), 1), 0);
  ASSERT_EQ(m->methods->mx_inverse_diagonal(m, diag.data()), 0);
  EXPECT_EQ(m->rank, 4);
  for (int dropped : {3, 5}) {
    EXPECT_EQ(x[dropped], 0.0);
    EXPECT_EQ(diag[dropped], 0.0);
  }
  for (int kept : {0, 1, 2, 4}) EXPECT_GT(diag[kept], 0.0);
}

// C (with a positive definite G-inverse) and X'X of the same design drop the same fixed column.
TEST_F(MatrixTest, EquationsAndCrossproductsDropTheSameFixedColumns) {
  const Dense c = one_factor_equations(10, 4, true, 0.8, false);
  Dense xtx = Dense::zeros(4);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) xtx(i, j) = c(i, j);
  }
  MatrixObject* mc = load_sparse(c, 4);
  MatrixObject* mx = load_sparse(xtx, -1);
  std::vector<double> dc(c.n), dx(4);
  ASSERT_EQ(mc->methods->mx_inverse_diagonal(mc, dc.data()), 0);
  ASSERT_EQ(mx->methods->mx_inverse_diagonal(mx, dx.data()), 0);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(dc[j] == 0.0, dx[j] == 0.0) << "column " << j;
  EXPECT_EQ(dx[2], 0.0);  // A2, the later of the dependent CLASS columns
  EXPECT_EQ(mx->rank, 3);
  EXPECT_EQ(mc->rank, c.n - 1);
}

// Crossed random factors with a zero G-inverse are singular among random columns: which ones
// go depends on the ordering, but the rank and the consistency of the solution do not.
struct SemidefiniteCase {
  const char* name;
  Dense c;
  int fixed;
  int rank;  // rank of C, counted by hand from the design
};
void PrintTo(const SemidefiniteCase& c, std::ostream* os) { *os << c.name; }

std::vector<SemidefiniteCase> semidefinite_cases() {
  std::vector<DesignRow> rows;
  for (int k = 0; k < 20; ++k) rows.push_back(DesignRow{{{0, 1.0}, {1 + k % 4, 1.0}, {5 + k % 3, 1.0}}});
  // Intercept + 4 + 3 levels, two dependencies: rank 6.
  // Dense tail: 10 fixed (one dependent CLASS level) + 30 + 50 levels with the intercept in
  // the span of each factor: rank 90 - 1 - 2 = 87.
  return {{"crossed_small", mixed_model_equations(rows, 1, 7, 0.0), 1, 6},
          {"crossed_dense_tail", crossed_with_dense_tail(0.0), 10, 87}};
}

class SemidefiniteRandom : public MatrixTest,
                           public ::testing::WithParamInterface<SemidefiniteCase> {};

TEST_P(SemidefiniteRandom, KeepsRankAndConsistency) {
  const SemidefiniteCase& tc = GetParam();
  const int n = tc.c.n;
  MatrixObject* m = load_sparse(tc.c, tc.fixed);
  std::vector<double> t(n), x(n);
  for (int i = 0; i < n; ++i) t[i] = 1.0 + 0.1 * i;
  const std::vector<double> b = multiply(tc.c, t);
  ASSERT_EQ(m->methods->mx_solve(m, b.data(), x.data(), 1), 0);
  EXPECT_EQ(m->rank, tc.rank);
  const std::vector<double> cx = multiply(tc.c, x);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(close(cx[i], b[i], 1e-8)) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SemidefiniteRandom, ::testing::ValuesIn(semidefinite_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  std::string name;
  std::vector<double> upper;  // row-major 2 x 2
  int32_t code;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


class SparseFactorFailure : public MatrixTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SparseFactorFailure, ReportsSingular) {
  const FailureCase& tc = GetParam();
  Dense a{2, tc.upper};
  MatrixObject* m = load_sparse(a, -1);
  std::vector<double> b{1.0, 1.0}, x(2);
  EXPECT_EQ(m->methods->mx_solve(m, b.data(), x.data(), 1), tc.code);
  EXPECT_EQ(m->methods->mx_factor(m, 0), tc.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseFactorFailure,
    ::testing::Values(FailureCase{"indefinite", {1.0, 2.0, 2.0, 1.0}, 103},
                      FailureCase{"negative_diagonal", {-1.0, 0.0, 0.0, 1.0}, 103},
                      FailureCase{"missing_value", {1.0, std::nan(""), std::nan(""), 1.0}, 103},
                      FailureCase{"infinite", {HUGE_VAL, 0.0, 0.0, 1.0}, 103},
                      FailureCase{"zero_matrix_is_rank_zero", {0.0, 0.0, 0.0, 0.0}, 0},
                      // An aliased column whose pivot rounding left at -1e-10 of its diagonal
                      // is dropped; -1e-6 of it is a real negative direction.
                      FailureCase{"rounding_below_zero_is_a_dependency",
                                  {1e5, 1e5, 1e5, 1e5 * (1 - 1e-10)}, 0},
                      FailureCase{"clearly_negative_pivot", {1.0, 1.0, 1.0, 1.0 - 1e-6}, 103}),
    [](const auto& info) { return info.param.name; });

struct ToleranceCase {
  const char* name;
  double finish_tolerance;  // passed to mx_finish (missing: the context's SINGULAR)
  double singular;          // the context's SINGULAR
  int32_t rank;
};
void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }

class PivotTolerance : public MatrixTest, public ::testing::WithParamInterface<ToleranceCase> {};

// [[1, 0.8], [0.8, 1]]: the second pivot is 0.36 of its diagonal.
TEST_P(PivotTolerance, DropsRelativeToTheOriginalDiagonal) {
  const ToleranceCase& tc = GetParam();
  ctx_->settings.singular = tc.singular;
  MatrixObject* m = create_sparse(2);
  m->fixed_columns = -1;
  ASSERT_EQ(m->methods->mx_add_element(m, 0, 0, 1.0, 1), 0);
  ASSERT_EQ(m->methods->mx_add_element(m, 0, 1, 0.8, 1), 0);
  ASSERT_EQ(m->methods->mx_add_element(m, 1, 1, 1.0, 1), 0);
  ASSERT_EQ(m->methods->mx_finish(m, tc.finish_tolerance), 0);
  ASSERT_EQ(m->methods->mx_factor(m, 0), 0);
  EXPECT_EQ(m->rank, tc.rank);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PivotTolerance,
    ::testing::Values(ToleranceCase{"default_singular", host_missing(), 1.110223024625157e-12, 2},
                      ToleranceCase{"context_singular", host_missing(), 0.5, 1},
                      ToleranceCase{"explicit_tolerance_wins", 0.3, 0.5, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The comparison used above does flag a wrong value.
TEST(DenseOracle, ComparisonFlagsWrongValue) {
  const Dense c = crossed_random_equations();
  const DenseGInverse ref = dense_g_inverse(c, fixed_last_order(c.n, 0), 1e-12);
  EXPECT_TRUE(close(ref.inverse(0, 0), ref.inverse(0, 0)));
  EXPECT_FALSE(close(ref.inverse(0, 0) * (1 + 1e-6), ref.inverse(0, 0)));
  // A_KK^-1 A_KK = I on the kept block.
  const std::vector<double> e0 = multiply(ref.inverse, multiply(c, {1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(close(e0[0], 1.0));
  EXPECT_TRUE(close(e0[1], 0.0));
}

}  // namespace
}  // namespace qor::matrix::testing
