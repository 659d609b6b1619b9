// Starting values: each structure's values from the preliminary variances (CS from 2 and 4
// is (3, 0); UN of order 2 from 9 is (3, 3e-6, 3): off the diagonal 1e-6 of the row's diagonal), METHOD=
// EMREML starting at 1, LOWERB= and UPPERB= pinning a parameter, the preliminary fit of a
// variance-component model, and the residual mean square of a model without RANDOM terms.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "estimate/fit_steps.h"
#include "estimate/starting_values.h"
#include "levelize_harness.h"
#include "parse/statements/statement_records.h"
#include "vc_problem.h"

namespace {

// Runs seed_term_group and compute_starting_values on small problems and compares what they leave
// behind. term_of serves the seeding test, where one laid-out term turns preliminary variances
// into parameter values. The tests on the crossed data first call evaluate, which puts equations
// and a solution into the state, then attach bounds, set the method and run the step. The last
// test builds its state by hand from a layout, counts and sums of squares, with no matrices.
CovTermLayout term_of(std::int32_t type, std::vector<std::int32_t> effect_columns, std::int32_t band = 1) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = band;
  r.effect_columns = effect_columns;
  for (std::size_t e = 0; e < effect_columns.size(); ++e) r.effect_names.push_back("e" + std::to_string(e));
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters({r}, nullptr, false, false, &layout), LayoutStatus::ok);
  return layout.terms.at(0);
}

TEST(StartingValues, EachStructureFromThePreliminaryVariances) {
  struct Case {
    const char* what;
    CovTermLayout term;
    std::vector<double> prelim;
    std::vector<double> expected;
  };
  // A band of 2147483647, the largest 32-bit integer, exceeds the order of the term and so keeps
  // the whole triangle.
  const Case cases[] = {
      {"VC: each effect's variance", term_of(kCovVc, {3, 2}), {2, 4}, {2, 4}},
      {"CS: the mean, then 0", term_of(kCovCs, {1, 1}), {2, 4}, {3, 0}},
      {"AR(1): the mean, then 0", term_of(kCovAr, {1, 1, 1}), {1, 2, 6}, {3, 0}},
      {"CSH: each column's own variance, then 0", term_of(kCovCsh, {1, 1}), {2, 4}, {2, 4, 0}},
      {"UN of order 2 over one effect", term_of(kCovUn, {2}, 2147483647), {9}, {3, 3e-6, 3}},
      {"CHOL over two effects", term_of(kCovChol, {1, 1}, 2147483647), {4, 16}, {2, 4e-6, 4}},
      {"UN with band 2 over three effects", term_of(kCovUn, {1, 1, 1}, 2), {4, 9, 16}, {2, 3e-6, 3, 4e-6, 4}},
      {"TOEP(1): the first effect's variance", term_of(kCovToep, {1, 1}), {5, 7}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.term.params_per_group, static_cast<std::int32_t>(c.expected.size()));
    // No expected value is -1, so a slot that the seeding leaves unwritten shows up below.
    std::vector<double> out(c.expected.size(), -1.0);
    // For a factor structure the diagonal is the square root of the variance: 9 gives 3. A single
    // effect of two columns uses its one variance for both rows. Band 2 on three rows stores five
    // values, since element (3,1) lies outside the band.
    seed_term_group(c.term, c.prelim.data(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.expected[i]) << i;
  }
}

// Bounds as the bounds step leaves them: one per parameter, open unless pinned.
struct Bounds {
  std::vector<double> lower, upper;
  explicit Bounds(int n) : lower(n, 0.0), upper(n, DBL_MAX) {}
};

TEST(StartingValues, EmremlStartsAtOneWithoutEmSteps) {
  levelize_test::LevelizeHarness live_host;
  VcProblem problem(vc_data("crossed", false), true);
  // Values other than 1 go in first, so that finding 1 afterwards shows that the step has set
  // them.
  problem.evaluate({0.3, 0.4, 2.5});
  ProcState& s = problem.state();
  // The parameter block receives bare pointers into these vectors, so the bounds must outlive the
  // call and must not be resized.
  Bounds b(3);
  s.work.parameter_block->lower_bounds = b.lower.data();
  s.work.parameter_block->upper_bounds = b.upper.data();
  s.options.method = FitMethod::kEmReml;
  RandomStatement statements[2]{};
  GroupTerm terms[2]{};
  s.options.random_statements = statements;
  s.options.random_statement_count = 2;
  s.work.random_terms = terms;
  ASSERT_EQ(compute_starting_values(s.fit_context()), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(s.work.covparm_work[k], 1.0);
  EXPECT_EQ(terms[0].values, s.work.covparm_work) << "the tables read the estimates through these";
  // Each term here has one parameter, so the second term's values start one slot further on.
  EXPECT_EQ(terms[1].values, s.work.covparm_work + 1);
  EXPECT_EQ(s.results.residual_variance, 1.0);
  EXPECT_EQ(s.work.parameter_block->free_count, 3);
  EXPECT_EQ(s.work.no_analytic_hessian, 0);
  ASSERT_NE(s.work.derivative_buffers, nullptr);
}

TEST(StartingValues, PinnedBoundsHoldTheParameterAndCompactTheBounds) {
  levelize_test::LevelizeHarness live_host;
  VcProblem problem(vc_data("crossed", false), true);
  problem.evaluate({1, 1, 1});
  ProcState& s = problem.state();
  Bounds b(3);
  // Equal bounds pin the second parameter at 0.75. The third gets the finite upper bound 10, so
  // that its pair can be told from the first one's after the move.
  b.lower = {0.0, 0.75, 0.0};
  b.upper = {DBL_MAX, 0.75, 10.0};
  s.work.parameter_block->lower_bounds = b.lower.data();
  s.work.parameter_block->upper_bounds = b.upper.data();
  s.options.method = FitMethod::kEmReml;
  ASSERT_EQ(compute_starting_values(s.fit_context()), 0);
  EXPECT_EQ(s.work.hold_flags[1], 1);
  EXPECT_EQ(s.work.held_count, 1);
  EXPECT_EQ(s.work.covparm_work[1], 0.75);
  EXPECT_EQ(s.work.parameter_block->free_count, 2);
  // After the step the bounds are numbered by free parameter, while covparm_work and hold_flags
  // keep the full numbering: slot 1 of the bounds is the third parameter's, slot 1 of covparm_work
  // still the pinned one's.
  EXPECT_EQ(b.lower[1], 0.0);
  EXPECT_EQ(b.upper[1], 10.0) << "the third parameter's bounds moved up";
}

// The preliminary EM steps run in absolute units whatever the scale: profiled starting values
// are the NOPROFILE ones divided by the preliminary sigma^2.
TEST(StartingValues, PreliminaryFitGivesTheSameVariancesInBothScales) {
  levelize_test::LevelizeHarness live_host;
  std::vector<double> absolute;
  // The NOPROFILE pass must come first, because it fills the reference values that the profiled
  // pass is compared with.
  for (bool noprofile : {true, false}) {
    SCOPED_TRACE(noprofile ? "noprofile" : "profiled");
    VcProblem problem(vc_data("crossed", false), noprofile);
    problem.evaluate(noprofile ? std::vector<double>{1, 1, 1} : std::vector<double>{1, 1});
    ProcState& s = problem.state();
    // In the profiled pass evaluate has stored its own residual variance; resetting that and the
    // parameters to 1 gives both passes the same start.
    s.results.residual_variance = 1.0;
    s.work.covparm_work[0] = s.work.covparm_work[1] = s.work.covparm_work[2] = 1.0;
    Bounds b(3);
    s.work.parameter_block->lower_bounds = b.lower.data();
    s.work.parameter_block->upper_bounds = b.upper.data();
    s.options.method = FitMethod::kReml;
    ASSERT_EQ(compute_starting_values(s.fit_context()), 0);
    const double sigma2 = s.results.residual_variance;
    ASSERT_GT(sigma2, 0.0);
    EXPECT_EQ(s.work.parameter_block->free_count, noprofile ? 3 : 2);
    EXPECT_EQ(s.work.noprofile, noprofile ? 1 : 0);
    // The residual slot holds sigma^2 itself in both scales; only the random parameters become
    // ratios.
    EXPECT_EQ(s.work.covparm_work[2], sigma2);
    if (noprofile) {
      absolute = {s.work.covparm_work[0], s.work.covparm_work[1]};
      EXPECT_GT(absolute[0], 0.0);
      EXPECT_GT(absolute[1], 0.0);
      EXPECT_NE(absolute[0], 1.0) << "EM steps ran";
    } else {
      // A ratio times sigma^2 is an absolute variance again. The tolerance is relative and leaves
      // room for little more than rounding.
      EXPECT_NEAR(s.work.covparm_work[0] * sigma2, absolute[0], 1e-12 * absolute[0]);
      EXPECT_NEAR(s.work.covparm_work[1] * sigma2, absolute[1], 1e-12 * absolute[1]);
    }
  }
}

TEST(StartingValues, ModelWithoutRandomTermsTakesTheResidualMeanSquare) {
  levelize_test::LevelizeHarness live_host;
  struct Case {
    const char* what;
    std::int64_t n;
    std::int32_t rank_x;
    double expected;
  };
  // The first case gives 12 / 4 = 3. In the second no degrees of freedom are left, the divisor
  // would be 0, and the expected variance is 1.
  const Case cases[] = {
      {"n above rank X", 6, 2, (20.0 - 8.0) / 4.0},
      {"n equal to rank X", 2, 2, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepeatedRequest repeated;
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({}, &repeated, false, false, &layout), LayoutStatus::ok);
    // Zeroing leaves covparm_work null, so the check of the residual slot below also depends on
    // the step having supplied that storage.
    ProcState s;
    std::memset(&s, 0, sizeof s);
    ParameterBlock block{};
    s.work.parameter_block = &block;
    s.work.cov_layout = &layout;
    s.options.method = FitMethod::kReml;
    s.options.singres = 1.110223024625157e-12;
    s.results.obs_used = c.n;
    s.results.rank_x = c.rank_x;
    // Length of both solution and rhs; their product 1*2 + 2*3 is what comes off y_rinv_y.
    s.work.order_c = 2;
    double solution[2] = {1.0, 2.0}, rhs[2] = {2.0, 3.0};  // b'rhs = 8
    s.results.solution = solution;
    s.work.rhs = rhs;
    s.results.fit_sums.y_rinv_y = 20.0;
    s.work.param_count = layout.total;
    s.work.optimized_param_count = layout.derivative_count;
    s.work.residual_param_index = layout.residual_index;
    ASSERT_EQ(compute_starting_values(s.fit_context()), 0);
    EXPECT_DOUBLE_EQ(s.results.residual_variance, c.expected);
    EXPECT_DOUBLE_EQ(s.work.covparm_work[layout.residual_index], c.expected);
    // The residual variance has a closed form here, so nothing is left for the optimizer.
    EXPECT_EQ(block.free_count, 0);
  }
}

}  // namespace
