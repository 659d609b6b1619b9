// The iterative solve: Jacobi-preconditioned CG reaches the dense solution, calls the context's
// callback once per iteration with the object's procedure state, reports 109 at its limit, and
// keeps aliased fixed columns at 0 as the direct solve does.
#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

struct CallbackLog {
  static inline std::vector<int32_t> iterations;
  static inline std::vector<double> criteria;
  static inline void* state = nullptr;
  static int32_t record(void* proc_state, int32_t iteration, double criterion) {
    state = proc_state;
    iterations.push_back(iteration);
    criteria.push_back(criterion);
    return 0;
  }
};

Dense chain_equations(int n) {
  // Tridiagonal, positive definite, badly scaled: a path of random columns plus an intercept.
  Dense c = Dense::zeros(n);
  for (int i = 0; i < n; ++i) c(i, i) = 2.5 + (i % 5) * 10.0;
  for (int i = 0; i + 1 < n; ++i) c(i, i + 1) = c(i + 1, i) = -1.0;
  return c;
}

struct IterCase {
  const char* name;
  int32_t limit;
  int32_t code;
};
void PrintTo(const IterCase& c, std::ostream* os) { *os << c.name; }


class IterativeSolve : public MatrixTest, public ::testing::WithParamInterface<IterCase> {};

TEST_P(IterativeSolve, ConvergesOrStopsAtItsLimit) {
  const IterCase& tc = GetParam();
  const Dense c = chain_equations(40);
  MatrixObject* m = load_sparse(c, 0);
  int dummy_state = 0;
  m->proc_state = &dummy_state;
  *ctx_->iteration_callback_cell = CallbackLog::record;
  CallbackLog::iterations.clear();
  CallbackLog::criteria.clear();

  std::vector<double> b(40), x(40, 0.0);
  for (int i = 0; i < 40; ++i) b[i] = std::cos(0.3 * i);
  int32_t iterations = -1;
  double criterion = -1;
  EXPECT_EQ(m->methods->mx_solve_iterative(m, b.data(), x.data(), 1, 1e-10, tc.limit, &iterations,
                                           &criterion),
            tc.code);
  ASSERT_EQ(static_cast<int32_t>(CallbackLog::iterations.size()), iterations);
  for (int32_t k = 0; k < iterations; ++k) EXPECT_EQ(CallbackLog::iterations[k], k + 1);
  EXPECT_EQ(CallbackLog::state, &dummy_state);
  if (tc.code == 0) {
    const DenseGInverse ref = dense_g_inverse(c, fixed_last_order(40, 0), 1e-12);
    const std::vector<double> want = multiply(ref.inverse, b);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(close(x[i], want[i], 1e-7)) << "column " << i;
    EXPECT_LT(iterations, tc.limit);
  } else {
    EXPECT_EQ(iterations, tc.limit);
    EXPECT_EQ(criterion, CallbackLog::criteria.back());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IterativeSolve,
                         ::testing::Values(IterCase{"converges", 500, 0},
                                           IterCase{"limit_reached", 3, 109}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatrixTest, IterativeSolveWithoutIterationsLeavesSolution) {
  MatrixObject* m = load_sparse(chain_equations(5), 0);
  std::vector<double> b(5, 1.0), x(5, 42.0);
  int32_t iterations = -1;
  double criterion = -1;
  EXPECT_EQ(m->methods->mx_solve_iterative(m, b.data(), x.data(), 1, 1e-8, 0, &iterations,
                                           &criterion),
            0);
  EXPECT_EQ(iterations, 0);
  EXPECT_EQ(x, std::vector<double>(5, 42.0));
}

// A column whose diagonal is below SINGULAR is left out of the preconditioner and keeps 0.
TEST_F(MatrixTest, IterativeSolveSkipsColumnsBelowSingular) {
  Dense c = chain_equations(6);
  for (int j = 0; j < 6; ++j) c(5, j) = c(j, 5) = 0.0;
  MatrixObject* m = load_sparse(c, 0);
  std::vector<double> b(6, 1.0), x(6, 0.0);
  b[5] = 0.0;
  int32_t iterations = 0;
  double criterion = 0;
  ASSERT_EQ(m->methods->mx_solve_iterative(m, b.data(), x.data(), 1, 1e-12, 100, &iterations,
                                           &criterion),
            0);
  EXPECT_EQ(x[5], 0.0);
  const DenseGInverse ref = dense_g_inverse(c, fixed_last_order(6, 0), 1e-12);
  const std::vector<double> want = multiply(ref.inverse, b);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(close(x[i], want[i], 1e-8));
}

// Intercept, A (3 levels) and B (4 levels) crossed, with a random factor of 12 levels: the last
// levels of A and of B (columns 3 and 7) are combinations of earlier columns, so the equations
// have many solutions and the iterations must settle on the direct solve's, which drops them.
Dense crossed_equations() {
  std::vector<DesignRow> rows;
  for (int k = 0; k < 96; ++k) {
    DesignRow r;
    r.entries = {{0, 1.0}, {1 + k % 3, 1.0}, {4 + (k / 3) % 4, 1.0}, {8 + (k * 7) % 12, 1.0}};
    rows.push_back(r);
  }
  return mixed_model_equations(rows, 8, 12, 0.8);
}

struct AliasCase {
  const char* name;
  bool fix_pivots;  // the caller fixed the pivots from X'X, or the solve decides them itself
};
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class IterativeAliased : public MatrixTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(IterativeAliased, SolutionIsTheDirectSolves) {
  const Dense c = crossed_equations();
  const int n = c.n;
  std::vector<double> b(n);
  for (int i = 0; i < n; ++i) b[i] = 3.0 + std::sin(1.7 * i) * 10.0 + (i == 0 ? 400.0 : 0.0);

  MatrixObject* direct = load_sparse(c, 8);
  std::vector<double> want(n);
  ASSERT_EQ(direct->methods->mx_solve(direct, b.data(), want.data(), 1), 0);
  ASSERT_EQ(direct->rank, n - 2);
  EXPECT_EQ(want[3], 0.0);
  EXPECT_EQ(want[7], 0.0);

  MatrixObject* m = load_sparse(c, 8);
  if (GetParam().fix_pivots) {
    std::vector<uint8_t> drop(8, 0);
    drop[3] = drop[7] = 1;
    ASSERT_EQ(m->methods->mx_fix_pivots(m, drop.data(), 8), 0);
  }
  std::vector<double> x(n, 0.0);
  int32_t iterations = 0;
  double criterion = 0;
  ASSERT_EQ(m->methods->mx_solve_iterative(m, b.data(), x.data(), 1, 1e-12, 500, &iterations,
                                           &criterion),
            0);
  EXPECT_EQ(x[3], 0.0);
  EXPECT_EQ(x[7], 0.0);
  double largest = 0.0;
  for (double v : want) largest = std::max(largest, std::fabs(v));
  for (int i = 0; i < n; ++i) {
    EXPECT_LE(std::fabs(x[i] - want[i]), 1e-8 * largest) << "column " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IterativeAliased,
                         ::testing::Values(AliasCase{"decided_by_the_solve", false},
                                           AliasCase{"fixed_by_the_caller", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor::matrix::testing
