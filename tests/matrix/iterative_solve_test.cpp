// The iterative solve: Jacobi-preconditioned CG reaches the dense solution, calls the context's
// callback once per iteration with the object's procedure state, and reports 109 at its limit.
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

}  // namespace
}  // namespace qor::matrix::testing
