// The callbacks' codes for trial points: bounds and non-finite values (5, +infinity), the
// structure screen of VC, CS and UN terms with held parameters exempt (5 and 1), a collapsing
// residual variance (-32, counted for the run's one message), failed derivatives (12, 13), a non-finite
// objective (1) and a failed G block; the library's bookkeeping is done for every code.
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

#include "bridge_step.h"
#include "estimate/bridge.h"
#include "qor/abi/missing_value.h"
#include "one_way_model.h"
#include "parse/statements/statement_records.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The callbacks' context of the test's step, as a run would hand it.
std::optional<FitContext> g_context;

// Loads the library for `layout` and prepares its current point as the library does for a
// run (arrays sized, user pointer set); then the test calls the callbacks itself.
void load_for_calls(ProcState* s, const FitLayout& layout) {
  prepare_fit(s, layout);
  s->options.noprint = 1;
  ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
  // A run sizes the library's derivative arrays for the problem; so does a restart.
  s->work.bridge.methods->restart(&s->work.bridge, s->work.parameter_block->free_count);
  g_context.emplace(s->fit_context());
  s->work.bridge.state->point->user = &*g_context;
}

struct PointCase {
  const char* name;
  double value;
  int code;
  bool finite_objective;
};

const PointCase kPoints[] = {
    {"Inside", 1.0, kEvaluationComplete, true},
    {"OnUpperBound", 10.0, kEvaluationComplete, true},
    {"AboveUpperBound", 10.5, kEvaluationOutOfBounds, false},
    {"BelowLowerBound", -0.5, kEvaluationOutOfBounds, false},
    {"VarianceZeroOnItsBound", 0.0, kEvaluationOutOfBounds, false},
    {"NaN", std::nan(""), kEvaluationOutOfBounds, false},
    {"MissingValue", missing_value(), kEvaluationOutOfBounds, false},
    {"Infinite", kInf, kEvaluationOutOfBounds, false},
};

class TrialPoints : public BridgeHost, public ::testing::WithParamInterface<PointCase> {};

TEST_P(TrialPoints, CodeObjectiveAndBookkeeping) {
  const PointCase& c = GetParam();
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  run_fit_step([&](ProcState* s) {
    FitLayout f;
    f.start = {1.0, 0.0};
    f.lower = {0.0};
    f.upper = {10.0};
    load_for_calls(s, f);
    OptimizerState* library = s->work.bridge.state;
    const int evaluations = library->counters->evaluations;
    s->work.parameter_block->free_values[0] = c.value;
    EXPECT_EQ(evaluate_objective(&s->work.bridge), c.code);
    const double reported = s->work.parameter_block->objective_value;
    if (c.finite_objective) {
      EXPECT_TRUE(std::isfinite(reported));
      EXPECT_EQ(reported, s->results.fit_sums.minus2_loglik);
      EXPECT_EQ(model.solves, 1);
    } else {
      EXPECT_EQ(reported, kInf);
      EXPECT_EQ(model.solves, 0);
    }
    EXPECT_EQ(library->point->objective, reported);
    EXPECT_EQ(*library->counters->objective_slot, reported);
    EXPECT_EQ(library->counters->evaluations, evaluations + 1);
    EXPECT_EQ(s->work.parameter_block->evaluations_since_report, 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, TrialPoints, ::testing::ValuesIn(kPoints),
                         [](const auto& info) { return std::string(info.param.name); });

// Parameters: 0 the group-variance ratio (VC), 1-2 a CS block of order 3 (variance,
// covariance) in each of two groups (1-2, 3-4), 5-7 a 2 x 2 UN Cholesky factor (l11, l21,
// l22), 8 the residual.
struct ScreenCase {
  const char* name;
  std::vector<double> values;  // parameters 0-7
  std::vector<std::uint8_t> hold;
  int code;
};

const std::vector<double> kValid = {1.0, 2.0, 0.5, 2.0, 0.5, 1.0, 0.3, 1.0};

std::vector<double> with(std::size_t at, double value) {
  std::vector<double> v = kValid;
  v[at] = value;
  return v;
}

const ScreenCase kScreens[] = {
    {"AllValid", kValid, {}, kEvaluationComplete},
    {"VcVarianceNegative", with(0, -1.0), {}, kEvaluationOutOfBounds},
    {"CsCovarianceAtMinusVarianceOverT", with(2, -2.0 / 3.0), {}, kEvaluationInvalidPoint},
    {"CsCovarianceJustAbove", with(2, -0.66), {}, kEvaluationComplete},
    {"CsSecondGroupInvalid", with(4, -1.0), {}, kEvaluationInvalidPoint},
    {"CsHeldVarianceExemptsItsGroup", with(2, -1.0), {0, 1, 0, 0, 0, 0, 0, 0, 0}, kEvaluationComplete},
    {"CsHeldVarianceOfOtherGroupDoesNot", with(4, -1.0), {0, 1, 0, 0, 0, 0, 0, 0, 0}, kEvaluationInvalidPoint},
    {"UnDiagonalAtLimit", with(7, 0.0010536712127723511), {}, kEvaluationComplete},
    {"UnDiagonalBelowLimit", with(7, 0.00105), {}, kEvaluationInvalidPoint},
    {"UnFirstDiagonalZero", with(5, 0.0), {}, kEvaluationInvalidPoint},
    {"UnOffDiagonalNegativeIsFine", with(6, -5.0), {}, kEvaluationComplete},
    {"UnHeldDiagonal", with(7, 0.0), {0, 0, 0, 0, 0, 0, 0, 1, 0}, kEvaluationComplete},
};

class StructureScreen : public BridgeHost, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(StructureScreen, Codes) {
  const ScreenCase& c = GetParam();
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  model.terms = {{1, 1, 1, 1, 1, 0}, {2, 3, 2, 1, 2, 1}, {3, 2, 1, 1, 3, 5}};
  run_fit_step([&](ProcState* s) {
    FitLayout f;
    f.optimized = 8;
    f.params = 9;
    f.start = c.values;
    f.start.push_back(0.0);
    f.hold = c.hold;
    load_for_calls(s, f);
    EXPECT_EQ(evaluate_objective(&s->work.bridge), c.code);
    const double expected = c.code == kEvaluationComplete ? s->results.fit_sums.minus2_loglik
                            : c.code == kEvaluationInvalidPoint ? DBL_MAX
                                                                : kInf;
    EXPECT_EQ(s->work.parameter_block->objective_value, expected);
    if (c.code == kEvaluationInvalidPoint) {
      EXPECT_EQ(s->results.fit_sums.minus2_loglik, DBL_MAX);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, StructureScreen, ::testing::ValuesIn(kScreens),
                         [](const auto& info) { return std::string(info.param.name); });

// A residual variance below SINGRES: profiled with N equal to the rank of X, and under
// NOPROFILE with the residual free or held (the library's trial point is never written). The
// evaluation says nothing: it counts the rejected point and keeps the iteration of the first
// (-1 for the starting point), which the run says once when it ends.
TEST_F(BridgeHost, CollapsingResidualIsRejectedAndCounted) {
  const OneWayData single{"single", {1}, {3.0}};
  {
    OneWayModel model(single);
    run_fit_step([&](ProcState* s) {
      FitLayout f;
      f.start = {1.0, 0.0};
      load_for_calls(s, f);
      EXPECT_EQ(evaluate_objective(&s->work.bridge), kEvaluationResidualCollapsed);
      EXPECT_EQ(s->results.residual_variance, 0.0);
      EXPECT_EQ(s->work.covparm_work[1], 0.0);
      EXPECT_EQ(s->work.parameter_block->objective_value, DBL_MAX);
      EXPECT_EQ(s->work.parameter_block->collapsed_evaluations, 1);
      EXPECT_EQ(s->work.parameter_block->first_collapse_iteration, -1);
    });
  }
  EXPECT_EQ(issued_count(856, 358), 0);
  EXPECT_EQ(issued_count(856, 2602), 0);

  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  for (bool held : {false, true}) {
    run_fit_step([&](ProcState* s) {
      FitLayout f;
      f.noprofile = true;
      f.optimized = 2;
      f.start = {1.5, 1e-13};
      if (held) f.hold = {0, 1};
      load_for_calls(s, f);
      s->work.parameter_block->shown_iteration = 2;
      EXPECT_EQ(evaluate_objective(&s->work.bridge), kEvaluationResidualCollapsed);
      EXPECT_EQ(s->work.covparm_work[1], 0.0);
      const ParameterBlock* b = s->work.parameter_block;
      EXPECT_EQ(b->free_values[b->free_count - 1], held ? 1.5 : 1e-13);  // the library's point
      EXPECT_EQ(model.solves, 0);
      EXPECT_EQ(evaluate_objective(&s->work.bridge), kEvaluationResidualCollapsed);
      EXPECT_EQ(b->collapsed_evaluations, 2);
      EXPECT_EQ(b->first_collapse_iteration, 2);
    });
  }
  EXPECT_EQ(issued_count(856, 358), 0);
  EXPECT_EQ(issued_count(856, 2602), 0);
}

// Under NOPROFILE without REPEATED the trial point's residual variance is the evaluation's.
TEST_F(BridgeHost, NoprofileTrialResidualIsTheEvaluatedOne) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  run_fit_step([&](ProcState* s) {
    FitLayout f;
    f.noprofile = true;
    f.optimized = 2;
    f.start = {1.5, 1.0};
    load_for_calls(s, f);
    s->work.parameter_block->free_values[1] = 2.5;
    EXPECT_EQ(evaluate_objective(&s->work.bridge), kEvaluationComplete);
    EXPECT_EQ(s->results.residual_variance, 2.5);
  });
}

// Under NOPROFILE with a REPEATED UN or CHOL structure the residual position holds a factor
// element, not a variance: a small value there is no collapsed residual.
TEST_F(BridgeHost, FactorElementAtResidualPositionIsNoCollapsedResidual) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  for (std::int32_t type : {kCovUn, kCovChol, kCovAr}) {
    RepeatedStatement rep{};
    rep.type = type;
    run_fit_step([&](ProcState* s) {
      FitLayout f;
      f.noprofile = true;
      f.optimized = 2;
      f.start = {1.5, 1e-13};
      load_for_calls(s, f);
      s->options.repeated_statement = &rep;
      const int code = evaluate_objective(&s->work.bridge);
      // Counted only for the variance.
      EXPECT_EQ(s->work.parameter_block->collapsed_evaluations, type == kCovAr ? 1 : 0);
      if (type == kCovAr) {
        EXPECT_EQ(code, kEvaluationResidualCollapsed);
      } else {
        EXPECT_NE(code, kEvaluationResidualCollapsed);
        EXPECT_EQ(s->work.covparm_work[1], 1e-13);
      }
    });
  }
}

// Failed evaluations after the solve: each reports its code and objective; the derivatives
// are handed to the library all the same.
struct FailureCase {
  const char* name;
  int gradient_result, ai_result, g_blocks_result;
  bool nan_objective;
  int (*callback)(BridgeSession*);
  int code;
  double objective;
};

const FailureCase kFailures[] = {
    {"GradientFails", 12, 0, 0, false, &evaluate_objective_gradient, 12, 1.3407807929942596e154},
    {"GradientFailsInHessianCall", 12, 0, 0, false, &evaluate_objective_hessian, 12, 1.3407807929942596e154},
    {"AverageInformationFails", 0, 13, 0, false, &evaluate_objective_hessian, 13, 1.3407807929942596e154},
    {"ObjectiveNotFinite", 0, 0, 0, true, &evaluate_objective, kEvaluationInvalidPoint, DBL_MAX},
    {"GBlocksFail", 0, 0, 7, false, &evaluate_objective, 7, kInf},
    {"GBlockIndefinite", 0, 0, kEvaluationInvalidPoint, false, &evaluate_objective, kEvaluationInvalidPoint, DBL_MAX},
};

class FailedEvaluations : public BridgeHost, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedEvaluations, CodeAndObjective) {
  const FailureCase& c = GetParam();
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  model.gradient_result = c.gradient_result;
  model.ai_result = c.ai_result;
  model.g_blocks_result = c.g_blocks_result;
  model.nan_objective = c.nan_objective;
  run_fit_step([&](ProcState* s) {
    FitLayout f;
    f.start = {1.0, 0.0};
    load_for_calls(s, f);
    EXPECT_EQ(c.callback(&s->work.bridge), c.code);
    EXPECT_EQ(s->work.parameter_block->objective_value, c.objective);
    EXPECT_EQ(s->work.bridge.state->point->objective, c.objective);
    if (c.gradient_result != 0) {
      EXPECT_EQ(s->work.bridge.state->point->gradient[0], s->work.derivative_buffers->gradient[0]);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedEvaluations, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A good Hessian evaluation hands the gradient and the packed average information over.
TEST_F(BridgeHost, HessianCallbackHandsDerivativesToTheLibrary) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  run_fit_step([&](ProcState* s) {
    FitLayout f;
    f.noprofile = true;
    f.optimized = 2;
    f.start = {2.0, 0.5};
    load_for_calls(s, f);
    ASSERT_EQ(evaluate_objective_hessian(&s->work.bridge), kEvaluationComplete);
    const DerivativeBuffers* d = s->work.derivative_buffers;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(s->work.bridge.state->point->gradient[i], d->gradient[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->work.bridge.state->hessian->packed[i], d->ai_matrix[i]);
    EXPECT_EQ(s->work.parameter_block->library_gradient, s->work.bridge.state->point->gradient);
    EXPECT_EQ(s->work.parameter_block->library_hessian, s->work.bridge.state->hessian->packed);
  });
}

}  // namespace
