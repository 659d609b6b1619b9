// Gradient entries of dense G terms against central differences of the dense REML criterion,
// per structure, per group, profiled and NOPROFILE; and the A matrices from the selected
// inverse against the same sums made from one unit-vector solve of C per random column.
#include <gtest/gtest.h>

#include <cmath>

#include "estimate/dense_term_gradient.h"
#include "estimate/equation_solve.h"
#include "estimate/fit_steps.h"
#include "mme/g_block_state.h"
#include "mme/relative_factor.h"
#include "random_term_fixture.h"

namespace {

const RandomTermCase kCases[] = {
    {"cs", kCovCs, 3, 1, {0.8, 0.3}},
    {"cs_two_groups", kCovCs, 3, 2, {0.8, 0.3, 1.2, -0.1}},
    {"cs_uncorrelated_indicators", kCovCs, 2, 1, {0.9, 0.0}, ZColumns::indicators},
    {"uc", kCovUc, 3, 1, {0.9, 0.35}},
    {"uc_two_groups", kCovUc, 2, 2, {0.9, 0.35, 0.5, -0.2}},
    {"ar1", kCovAr, 3, 1, {1.1, 0.4}},
    {"ar1_two_groups", kCovAr, 3, 2, {1.1, 0.4, 0.6, -0.3}},
    {"csh", kCovCsh, 3, 1, {0.7, 1.2, 0.5, 0.3}},
    {"uch_two_groups", kCovUch, 2, 2, {0.7, 1.2, 0.25, 0.4, 0.9, -0.1}},
    {"un", kCovUn, 2, 1, {0.9, 0.3, 0.6}},
    {"un_order3", kCovUn, 3, 1, {0.9, 0.3, 0.6, -0.2, 0.1, 0.5}},
    {"un_two_groups", kCovUn, 2, 2, {0.9, 0.3, 0.6, 0.5, -0.2, 0.8}},
    {"chol", kCovChol, 2, 1, {1.1, -0.4, 0.7}},
    {"un_band2_order3", kCovUn, 3, 1, {0.9, 0.3, 0.6, 0.2, 0.5}, ZColumns::powers, 2},
};

// Gradient of the term (and, under NOPROFILE, the residual entry from the two traces).
std::vector<double> analytic_gradient(RandomTermModel& m) {
  ProcState* st = m.state();
  const CovTermLayout& term = m.layout().terms[0];
  std::vector<double> a(static_cast<std::size_t>(dense_term_packed_size(term) * term.group_count));
  double trace = 0.0, quad = 0.0;
  EXPECT_EQ(sum_g_block_gradient_terms(st->work, st->results, 0, a.data(), &trace, &quad), 0);
  std::vector<double> gradient(m.theta().size(), 0.0);
  std::int32_t next = 0;
  add_dense_term_gradient(st->work, 0, a.data(), gradient.data(), &next);
  if (st->work.noprofile != 0 && m.holds()[static_cast<std::size_t>(m.layout().residual_index)] == 0) {
    const double sp = m.theta()[static_cast<std::size_t>(m.layout().residual_index)];
    const double n_r = static_cast<double>(st->results.obs_used - st->results.rank_c);
    gradient[next++] = (n_r + trace - (st->results.fit_sums.y_rinv_y - st->results.fit_sums.b_rhs - quad) / sp) / sp;
  }
  gradient.resize(static_cast<std::size_t>(next));
  return gradient;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], 2e-5 * std::max(1.0, std::fabs(want[k]))) << "entry " << k;
  }
}

class DenseTermGradient : public ::testing::TestWithParam<RandomTermCase> {};

TEST_P(DenseTermGradient, ProfiledEntriesMatchFiniteDifferences) {
  RandomTermModel m(GetParam(), 7, false, 1.0);
  expect_close(analytic_gradient(m), finite_difference_gradient(m, m.theta(), m.holds()));
}

TEST_P(DenseTermGradient, NoprofileEntriesAndResidualMatchFiniteDifferences) {
  RandomTermModel m(GetParam(), 7, true, 0.7);
  expect_close(analytic_gradient(m), finite_difference_gradient(m, m.theta(), m.holds()));
}

TEST_P(DenseTermGradient, AbsoluteScaleEntriesMatchFiniteDifferences) {
  RandomTermModel m(GetParam(), 7, true, 0.7, false);
  std::vector<double> want = finite_difference_gradient(m, m.theta(), m.holds());
  want.pop_back();  // the residual variance: the REPEATED structure's in such models
  std::vector<double> got = analytic_gradient(m);
  got.pop_back();
  expect_close(got, want);
}

// The A matrices as the unit-solve method forms them: per subject and column one solve of C.
std::vector<double> unit_solve_a(RandomTermModel& m) {
  ProcState* st = m.state();
  const CovTermLayout& term = m.layout().terms[0];
  const int t = term.block_order;
  const int order = st->work.pq;
  const double sp = st->results.residual_variance;
  const bool scaled = st->work.noprofile != 0;
  std::vector<double> out;
  for (int g = 0; g < term.group_count; ++g) {
    std::vector<double> w(static_cast<std::size_t>(t * t), 0.0);
    for (int s = 0; s < term.subject_count; ++s) {
      for (int k = 0; k < t; ++k) {
        std::vector<double> e(order, 0.0), x(order, 0.0);
        const auto ck = random_column(term, st->work.p, s, g, k);
        e[ck] = 1.0;
        EXPECT_EQ(m.equations()->methods->mx_solve(m.equations(), e.data(), x.data(), 1), 0);
        for (int l = 0; l < t; ++l) {
          const auto cl = random_column(term, st->work.p, s, g, l);
          const double uu = st->results.solution[ck] * st->results.solution[cl];
          w[k * t + l] += (scaled ? sp * x[cl] : x[cl]) + (scaled ? uu : uu / sp);
        }
      }
    }
    const double* gi_packed = st->work.g_block_objects[g]->values;
    auto gi = [&](int i, int j) { return gi_packed[std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j)]; };
    for (int i = 0; i < t; ++i) {
      for (int j = 0; j <= i; ++j) {
        double gwg = 0.0;
        for (int k = 0; k < t; ++k)
          for (int l = 0; l < t; ++l) gwg += gi(i, k) * w[k * t + l] * gi(l, j);
        const double sgi = term.subject_count * gi(i, j);
        double v = scaled ? (sgi - gwg / sp) / sp : sgi - gwg;
        out.push_back(j < i ? 2.0 * v : v);
      }
    }
  }
  return out;
}

TEST_P(DenseTermGradient, SelectedInverseAgreesWithUnitSolves) {
  for (bool noprofile : {false, true}) {
    RandomTermModel m(GetParam(), 7, noprofile, 0.7);
    const CovTermLayout& term = m.layout().terms[0];
    std::vector<double> a(static_cast<std::size_t>(dense_term_packed_size(term) * term.group_count));
    double trace = 0.0, quad = 0.0;
    ASSERT_EQ(sum_g_block_gradient_terms(m.state()->work, m.state()->results, 0, a.data(), &trace, &quad), 0);
    const std::vector<double> want = unit_solve_a(m);
    ASSERT_EQ(a.size(), want.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_NEAR(a[k], want[k], 1e-11 * std::max(1.0, std::fabs(want[k]))) << "element " << k;
    }
  }
}

// The model's equations in the relative form (the REML search's), its first term's last
// factor diagonal at 0 when `singular`.
void enter_relative_form(RandomTermModel& m, bool singular) {
  ProcState* st = m.state();
  const CovTermLayout& term = m.layout().terms[0];
  if (singular) m.theta()[static_cast<std::size_t>(term_parameter(term, 0, term.params_per_group - 1))] = 0.0;
  m.load_data_part();
  st->options.method = FitMethod::kReml;
  keep_relative_data_part(st->options, st->work);
  activate_relative_factor(st->work);
  ASSERT_TRUE(relative_factor_active(st->work));
  ASSERT_EQ(form_invert_g_blocks(st->fit_context(), 1), 0);
  transform_equations(st->work);
}

// Held as relative factors (the form of the REML search), a UN or CHOL term's gradient matches
// the differences of the dense criterion too, also where the factor's last diagonal is 0 and G
// has no inverse.
TEST_P(DenseTermGradient, RelativeFactorEntriesMatchFiniteDifferences) {
  const RandomTermCase& c = GetParam();
  if (c.cov_type != kCovUn && c.cov_type != kCovChol) GTEST_SKIP() << "not a factor";
  for (bool singular : {false, true}) {
    SCOPED_TRACE(singular ? "last diagonal 0" : "inside");
    RandomTermModel m(c, 7, false, 1.0);
    ProcState* st = m.state();
    ASSERT_NO_FATAL_FAILURE(enter_relative_form(m, singular));
    const std::int32_t order = st->work.pq;
    ASSERT_EQ(solve_equations_system(m.equations(), st->work.rhs, st->results.solution, 1), 0);
    double b_rhs = 0.0;
    for (std::int32_t i = 0; i < order; ++i) b_rhs += st->results.solution[i] * st->work.rhs[i];
    st->results.residual_variance =
        (st->results.fit_sums.y_rinv_y - b_rhs) / static_cast<double>(st->results.obs_used - st->work.p);
    std::vector<double> gradient(m.theta().size(), 0.0);
    std::int32_t next = 0;
    add_relative_factor_gradient(st->work, st->results, 0, gradient.data(), &next);
    gradient.resize(static_cast<std::size_t>(next));
    expect_close(gradient, finite_difference_gradient(m, m.theta(), m.holds()));
    release_relative_factor();
  }
}

// In the relative form C holds C' = T' C_data T + I, not the C of the solution and the
// right-hand side: the solve's y'Py (summed over C's own values with the blocks' w'w) still
// equals the dense model's, also where the factor's last diagonal is 0.
TEST_P(DenseTermGradient, RelativeFactorResidualQuadraticEqualsTheDenseModel) {
  const RandomTermCase& c = GetParam();
  if (c.cov_type != kCovUn && c.cov_type != kCovChol) GTEST_SKIP() << "not a factor";
  for (bool singular : {false, true}) {
    SCOPED_TRACE(singular ? "last diagonal 0" : "inside");
    RandomTermModel m(c, 7, false, 1.0);
    ProcState* st = m.state();
    ASSERT_NO_FATAL_FAILURE(enter_relative_form(m, singular));
    const CovTermLayout& term = m.layout().terms[0];
    std::vector<double> solution(static_cast<std::size_t>(st->work.pq), 0.0);
    const SolveSummary s =
        solve_mixed_model_equations(m.equations(), st->work.rhs, solution.data(), st->work.pq, SolveSettings{});
    ASSERT_EQ(s.code, 0);
    EXPECT_TRUE(s.excess_summed);
    const double y_p_y = residual_quadratic(st->results.fit_sums.y_rinv_y, s);

    const ModelData& d = m.data();
    Dense r(d.x.rows, d.x.rows);
    for (int i = 0; i < d.x.rows; ++i) r(i, i) = 1.0;
    const RemlReference ref = textbook_reml(d.x, full_z(term, d, c.columns), full_g(term, m.theta()), r, d.y);
    const double expected = ref.profiled_sigma2 * static_cast<double>(d.x.rows - d.x.cols);
    EXPECT_NEAR(y_p_y, expected, 1e-11 * expected);
    release_relative_factor();
  }
}

INSTANTIATE_TEST_SUITE_P(Structures, DenseTermGradient, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DenseTermGradientHolds, HeldParameterTakesNoPosition) {
  RandomTermModel m(kCases[9], 7, false, 1.0);  // UN, t = 2
  m.holds()[1] = 1;
  const std::vector<double> want = finite_difference_gradient(m, m.theta(), m.holds());
  expect_close(analytic_gradient(m), want);
  EXPECT_EQ(want.size(), 2u);
}

}  // namespace
