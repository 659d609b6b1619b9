// The fit of one BY group on a prepared state: the preparation's ranks and DF, the
// fixed-effects-only fit against lm, and the BLUP road's solutions (DIRECT, IOC and IOD) for
// PARMS values against the dense oracle, with the road's errors and a failed solve over the data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "design/design_description.h"
#include "equation_fixture.h"
#include "estimate/fit_driver.h"
#include "state/parameter_block.h"
#include "inference/hypothesis_preparation.h"
#include "inference/inference_work.h"
#include "layout_fixtures.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/statement_records.h"
#include "qor/host/host.h"

namespace {

const std::string kData = std::string(QOR_LIKELIHOOD_DATA) + "/";
constexpr double kNotApplicable = 0.0;

// Fixture that turns the equations built by load() into a state the fit can run on. A test calls
// load(), then prepare_state() with its number of effects, then overrides single options, and
// calls set_response_sums() where it checks sums of squares. The state holds raw pointers into the
// members below, so these must stay alive and must not be resized between prepare_state() and the
// end of the fit.
class FitDriver : public EquationFixture {
 protected:
  // The state parts the fit reads beyond the equations.
  void prepare_state(int effects) {
    // The description is zeroed as a whole and only the effect count is filled in; the fixture
    // keeps ownership and the state borrows the pointer.
    design = std::make_unique<DesignDescription>();
    std::memset(design.get(), 0, sizeof(DesignDescription));
    design->effect_count = effects;
    state->work.designs.fixed = design.get();
    // Both arrays are refilled before their addresses are taken, since assign() may reallocate.
    // The missing values in ddf_values stand for effects without a DDF= value; a test that wants
    // one sets it after this call.
    effect_df.assign(effects, kNotApplicable);
    ddf_values.assign(effects, missing_value());
    work = InferenceWork{};
    work.effect_df = effect_df.data();
    work.ddf_values = ddf_values.data();
    state->work.inference_work = &work;
    state->work.matrix_context = ctx;
    state->options.zero_tolerance = 1e-13;
    state->options.ddfm = Ddfm::kResidual;
    block = ParameterBlock{};
    state->work.parameter_block = &block;
    free_values.assign(8, 0.0);
    block.free_values = free_values.data();
    // The zero fill keeps the buffer a terminated string even if nothing is written to it; the
    // BLUP tests read the convergence text back from here.
    text.assign(512, '\0');
    state->work.text_buffers[5] = text.data();
    state->work.text_capacity = static_cast<std::int32_t>(text.size());
    state->options.noprint = 1;
  }

  // Gives the state the response's sums of squares, raw and about the mean. The weighted sums are
  // set equal to the unweighted ones, so this holds only for records of weight 1, and at least one
  // record is needed for the division by n.
  void set_response_sums(const DesignData& d) {
    double sum = 0.0, ss = 0.0;
    for (const DesignRecord& r : d.records) {
      sum += r.y;
      ss += r.y * r.y;
    }
    const double n = static_cast<double>(d.records.size());
    ResponseSums& s = state->results.response_sums;
    s.uncorrected_ss = s.weighted_uncorrected_ss = ss;
    // For the responses 2 and 6, sum = 8 and ss = 40, so the corrected sum is 40 - 64 / 2 = 8.
    s.corrected_ss = s.weighted_corrected_ss = ss - sum * sum / n;
  }

  std::unique_ptr<DesignDescription> design;
  std::vector<double> effect_df, ddf_values, free_values;
  std::vector<char> text;
  InferenceWork work{};
  ParameterBlock block{};
  // Kept in the fixture because the options store its address, which the fit reads after
  // load_blup() has returned.
  ParmsStatement parms{};
};

// The residual DF are 18 observations less rank 6, thus 12 for each effect. A DDF= value replaces
// the DF of its own effect only, and under NONE the other effects get the special missing value
// .I.
TEST_F(FitDriver, PreparationGivesRanksSolvedEquationsAndEffectDf) {
  struct Case {
    const char* what;
    std::int32_t ddfm;
    double ddf_on_second;  // MODEL DDF= of the second effect, missing when not given
    std::vector<double> df;
    bool bound_missing;
  };
  const double dot_i = special_missing_value('I');
  const Case cases[] = {
      {"RESIDUAL", 2, missing_value(), {12, 12, 12}, false},
      {"RESIDUAL with DDF=", 2, 4.0, {12, 4, 12}, false},
      {"NONE with DDF=", 3, 4.0, {dot_i, 4, dot_i}, true},
  };
  // Each case starts from a fresh state, so that no rank, DF or solution of the previous case can
  // satisfy the checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // y ~ x + g (intercept, x, 5 indicators: rank 6) with a random g: 18 observations.
    const DesignData d = design_from_csv(kData + "oneway.csv", {"1", "v1", "c0"}, {"c0"});
    load(d, layout_of({term_request(kCovVc, {5})}), {1.0, 1.0});
    prepare_state(3);
    state->options.ddfm = static_cast<Ddfm>(c.ddfm);
    // Must follow prepare_state(), which resets every entry to missing.
    ddf_values[1] = c.ddf_on_second;

    ASSERT_EQ(prepare_equations_and_hypotheses(state->fit_context(), state->status), 0);
    EXPECT_EQ(state->results.rank_x, 6);
    EXPECT_EQ(state->work.xx_matrix, nullptr);
    EXPECT_EQ(state->results.rank_c, 6);  // G-inverse positions hold 0 until the parameters are set
    // The bound is the residual DF and is not lowered by a DDF= value: it stays 12 with DDF=4, and
    // it is missing under NONE even though one effect has its 4.
    EXPECT_EQ(c.bound_missing, is_missing(work.ddf_bound));
    if (!c.bound_missing) {
      EXPECT_EQ(work.ddf_bound, 12.0);
    }
    for (int e = 0; e < 3; ++e) {
      // Comparing bytes demands exactly the missing value .I, where a test for missingness would
      // accept another one.
      EXPECT_EQ(std::memcmp(&effect_df[e], &c.df[e], sizeof(double)), 0) << "effect " << e << ": " << effect_df[e];
    }
    // The solution solves the equations: C b = rhs.
    const Dense cm = c_matrix();
    // C is rank deficient, so its solution is not unique: the test checks that the equations are
    // satisfied rather than comparing coefficients. The tolerance is relative to the right-hand
    // side, but absolute where that is below 1.
    for (int i = 0; i < cm.rows; ++i) {
      double r = -rhs[i];
      for (int j = 0; j < cm.cols; ++j) r += cm(i, j) * solution[j];
      EXPECT_NEAR(r, 0.0, 1e-8 * std::max(1.0, std::fabs(rhs[i])));
    }
  }
}

TEST_F(FitDriver, CrossProductsEqualToTheEquationsAreNotHeldTwice) {
  // y ~ x + g (intercept, x, 5 indicators: rank 6). Where C is X'X (no random term, no weight)
  // C stands for X'X while the rank and the aliased columns are found, no second copy of the
  // dense sums held beside it; with a random g, or with weights, X'X differs and is its own.
  struct Case {
    const char* what;
    bool random;
    bool weighted;
  };
  for (const Case c : {Case{"fixed effects alone", false, false}, Case{"a random g", true, false},
                       Case{"weights", false, true}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    DesignData d = design_from_csv(kData + "oneway.csv", {"1", "v1", "c0"}, c.random ? std::vector<std::string>{"c0"} : std::vector<std::string>{});
    if (c.weighted) {
      // The weights cycle through 0.5, 0.75 and 1.0; unequal weights make the weighted sums in C
      // differ from X'X.
      for (std::size_t i = 0; i < d.records.size(); ++i) d.records[i].w = 0.5 + 0.25 * static_cast<double>(i % 3);
    }
    if (c.random) {
      load(d, layout_of({term_request(kCovVc, {5})}), {1.0, 1.0});
    } else {
      load(d, layout_of({}), {1.0});
      // load() is handed an empty layout, but the fit context is to see none at all, so the
      // pointer is cleared before fit_context() is called.
      state->work.cov_layout = nullptr;
    }
    prepare_state(3);
    state->options.weight_given = c.weighted ? 1 : 0;
    const CrossproductStage stage = factor_fixed_crossproducts(state->fit_context());
    ASSERT_TRUE(stage.factored);
    const qor::abi::MatrixObject* xx = state->work.xx_matrix;
    ASSERT_NE(xx, nullptr);
    // The addresses are compared, not the contents: sharing one matrix object is the property
    // under test. This has to be checked between the two stages, because finishing leaves
    // xx_matrix null.
    EXPECT_EQ(xx == state->work.mme_matrix, !c.random && !c.weighted);
    EXPECT_EQ(xx->rank, 6);
    ASSERT_EQ(finish_equations_and_hypotheses(state->fit_context(), state->status, stage), 0);
    EXPECT_EQ(state->work.xx_matrix, nullptr);
    EXPECT_EQ(state->results.rank_x, 6);
    // The count of fixed columns is that of the design, 1 + 1 + 5 = 7, and not the rank 6, also
    // where C has served as X'X.
    EXPECT_EQ(state->work.mme_matrix->fixed_columns, 7);
    EXPECT_EQ(state->results.rank_c, 6);
  }
}

// Without random effects the one parameter is the residual variance. It starts at 0, and the fit
// must deliver the same estimate in three places: the printed values, the results and the
// parameter vector.
TEST_F(FitDriver, FixedEffectsOnlyFitEqualsLinearModel) {
  const auto lm = read_csv(kData + "lm_fixed.csv");
  const double sse = lm[0][0], sigma2 = lm[0][1], df = lm[0][2], minus2 = lm[0][3];
  const DesignData d = design_from_csv(kData + "oneway.csv", {"1", "v1", "c0"}, {});
  load(d, layout_of({}), {0.0});
  prepare_state(3);
  set_response_sums(d);
  std::vector<double> printed(1, 0.0);
  // The estimates are written through this pointer, so it and the parameter count are set before
  // the fit.
  state->results.covparm_values = printed.data();
  state->work.param_count = 1;

  ASSERT_EQ(fit_model(state.get()), FitOutcome::kDone);
  EXPECT_NEAR(printed[0], sigma2, 1e-9 * sigma2);
  const FixedFitSums& a = state->results.fit_sums.anova;
  EXPECT_NEAR(state->results.fit_sums.y_p_y, sse, 1e-9 * sse);
  EXPECT_NEAR(a.error_ss, sse, 1e-9 * sse);
  EXPECT_EQ(a.error_df, df);
  // Rank 6 less one for the intercept.
  EXPECT_EQ(a.model_df, 5.0);
  // The model sum is a difference of two larger sums, so its tolerance scales with the total
  // rather than with the result.
  EXPECT_NEAR(a.model_ss, a.total_ss - sse, 1e-9 * a.total_ss);
  EXPECT_NEAR(state->results.residual_variance, sigma2, 1e-9 * sigma2);
  EXPECT_NEAR(params[0], sigma2, 1e-9 * sigma2);
  EXPECT_NEAR(state->results.fit_sums.minus2_loglik, minus2, 1e-9 * std::fabs(minus2));
  EXPECT_FALSE(issued(856, 695));
}

// Two records and a two-column design of full rank leave 2 - 2 = 0 error DF. The fit still counts
// as done, but the variance is missing rather than a quotient by zero, and the warning that the
// previous test excludes is issued.
TEST_F(FitDriver, FixedEffectsOnlyWithoutErrorDfWarns) {
  DesignData d;
  d.p = 2;
  for (const double x : {1.0, 3.0}) d.records.push_back({{0, 1}, {1.0, x}, 2.0 * x, 1.0, -1});
  load(d, layout_of({}), {0.0});
  prepare_state(2);
  set_response_sums(d);
  ASSERT_EQ(fit_model(state.get()), FitOutcome::kDone);
  EXPECT_EQ(state->results.fit_sums.anova.error_df, 0.0);
  EXPECT_TRUE(is_missing(state->results.residual_variance));
  EXPECT_TRUE(issued(856, 695));
}

// The BLUP road on y ~ x + (1 | g) with PARMS (2.0, 0.8): the solutions of Henderson's
// equations at G = 2 I and R = 0.8 I.
class BlupRoad : public FitDriver {
 protected:
  // Loads the random intercept model with both parameters at 0, so that the variances can come
  // only from PARMS. `spoil` changes the records before load() builds the equations from them, and
  // the data stay in the member for the oracle to use.
  void load_blup(BlupMethod method, std::int32_t maxiter, void (*spoil)(DesignData*) = nullptr) {
    data = design_from_csv(kData + "oneway.csv", {"1", "v1"}, {"c0"});
    if (spoil != nullptr) spoil(&data);
    load(data, layout_of({term_request(kCovVc, {5})}, nullptr, true), {0.0, 0.0});
    prepare_state(2);
    state->options.blup = 1;
    // With profiling off, the second PARMS value is taken as the residual variance itself.
    state->work.noprofile = 1;
    state->options.blup_method = method;
    state->options.blup_maxiter = maxiter;
    state->options.blup_tol = 1e-24;
    state->options.blup_itprint = 10;
    // Filled in again on every call, since a case may have changed the counts; both must match the
    // two parameters of the model.
    parms.single_group = 1;
    parms.values = parms_values;
    parms.value_count = 2;
    parms.parameter_count = 2;
    state->options.parms = &parms;
  }
  DesignData data;
  double parms_values[2] = {2.0, 0.8};
};

TEST_F(BlupRoad, DirectAndIterativeSolutionsEqualTheOracle) {
  struct Case {
    const char* what;
    BlupMethod method;
    const char* text;
  };
  const Case cases[] = {{"DIRECT", BlupMethod::kDirect, "DIRECT"}, {"IOC", BlupMethod::kIoc, "IOC"}, {"IOD", BlupMethod::kIod, "IOD"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // With a limit of -1 the iterative roads run on to convergence, while a limit of 0 permits no
    // iteration.
    load_blup(c.method, -1);
    ASSERT_EQ(fit_model(state.get()), FitOutcome::kDone);
    EXPECT_EQ(state->results.convergence_status, 0);
    EXPECT_NE(std::string(text.data()).find(c.text), std::string::npos) << text.data();

    const Dense x = dense_x(data), z = dense_z(data);
    // These matrices repeat parms_values, 2.0 for each of the five levels and 0.8 for each record,
    // and must be changed together with it.
    Dense g(5, 5), r(x.rows, x.rows);
    for (int i = 0; i < 5; ++i) g(i, i) = 2.0;
    for (int i = 0; i < x.rows; ++i) r(i, i) = 0.8;
    const RemlReference ref = textbook_reml(x, z, g, r, responses(data));
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(solution[j], ref.beta[j], 1e-8 * (1 + std::fabs(ref.beta[j])));
    // The solution holds the two fixed effects first, then the five levels of g, hence the offset
    // of 2.
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(solution[2 + j], ref.u[j], 1e-8 * (1 + std::fabs(ref.u[j])));
  }
}

// A limit of 0 is not an error: the fit is done and the text still names the method, but the
// status is 1 and the solution stays at zero.
TEST_F(BlupRoad, IterativeSolveWithoutIterationsSolvesNothing) {
  for (const BlupMethod method : {BlupMethod::kIoc, BlupMethod::kIod}) {
    SCOPED_TRACE(method == BlupMethod::kIoc ? "IOC" : "IOD");
    TearDown();
    SetUp();
    load_blup(method, 0);
    ASSERT_EQ(fit_model(state.get()), FitOutcome::kDone);
    EXPECT_EQ(state->results.convergence_status, 1);
    EXPECT_NE(std::string(text.data()).find(method == BlupMethod::kIoc ? "IOC" : "IOD"), std::string::npos);
    for (double v : solution) EXPECT_EQ(v, 0.0);
  }
}

// A solve over the data that breaks down is a failed fit: convergence status 1, message 124
// as the text and in the log, the step status raised, the solution not written.
TEST_F(BlupRoad, BrokenDownSolveOverTheDataFailsTheFit) {
  // The square of 1e300 exceeds the range of a double, so sums of squares over the data overflow
  // to infinity.
  load_blup(BlupMethod::kIod, -1, [](DesignData* d) { d->records[2].y = 1e300; });
  state->options.singular = 1.110223024625157e-12;
  EXPECT_EQ(fit_model(state.get()), FitOutcome::kNotReportable);
  EXPECT_EQ(state->results.convergence_status, 1);
  EXPECT_EQ(std::string(text.data()), "The IOD method failed.");
  EXPECT_TRUE(issued(856, 128));
  EXPECT_TRUE(issued(856, 124));
  EXPECT_EQ(state->status.value, 1012);
  for (double v : solution) EXPECT_EQ(v, 0.0);
}

// Invalid PARMS input ends the step by an exception, after the message has been issued, instead of
// returning an outcome as a failed solve does.
TEST_F(BlupRoad, ParmsErrorsEndTheStep) {
  struct Case {
    const char* what;
    int message;
    void (*spoil)(ProcState* state, ParmsStatement* parms);
  };
  const Case cases[] = {
      {"no PARMS statement", 120, [](ProcState* s, ParmsStatement*) { s->options.parms = nullptr; }},
      {"one value for two parameters", 93, [](ProcState*, ParmsStatement* p) { p->parameter_count = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    load_blup(BlupMethod::kDirect, -1);
    // The damage comes after load_blup(), which would otherwise set the pointer and the counts
    // right again.
    c.spoil(state.get(), &parms);
    EXPECT_THROW(fit_model(state.get()), HostStepEnd);
    EXPECT_TRUE(issued(856, c.message));
  }
}

}  // namespace
