// The library's contract with the module beyond convergence: limits and their return codes,
// the options that change a run (GCONV, ABSGCONV, MAXITER, MAXFUNC, UPDATE=, LINESEARCH=),
// technique NONE and code 1000, the refusals of apply options and set technique, invalid
// problems, failed starts, a host exception thrown from inside a callback, and memory that runs
// out inside the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "bridge_harness.h"

namespace {

using namespace statement_names::nloptions;  // the NLOPTIONS slots and bits

struct LimitCase {
  const char* name;
  int technique;
  int slot;
  double value;
  int expected_code;
  int expected_reports;  // -1: not checked
};

TEST(RunLimits, EndTheRunWithTheirCodesAndStillCloseAtTheLastIterate) {
  const LimitCase cases[] = {
      {"MAXITER=2 QUANEW", kTechniqueQuasiNewton, kSlotMaxiter, 2, kRunIterationLimit, 3},
      {"MAXITER=1 TRUREG", kTechniqueTrustRegion, kSlotMaxiter, 1, kRunIterationLimit, 2},
      {"MAXITER=3 NMSIMP", kTechniqueNelderMead, kSlotMaxiter, 3, kRunIterationLimit, 4},
      {"MAXFUNC=4 QUANEW", kTechniqueQuasiNewton, kSlotMaxfunc, 4, kRunFunctionLimit, -1},
      {"MAXFUNC=6 CONGRA", kTechniqueConjugateGradient, kSlotMaxfunc, 6, kRunFunctionLimit, -1},
      {"MAXFUNC=0 still evaluates the start", kTechniqueQuasiNewton, kSlotMaxfunc, 0, kRunFunctionLimit, 1},
      {"MAXTIME=0 NRRIDG", kTechniqueNewtonRidge, kSlotMaxtime, 0, kRunTimeLimit, 1},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSide m(bounded_rosenbrock());
    ASSERT_EQ(m.apply_options(NloptionsNode().slot(c.slot, c.value)), 0);
    ASSERT_EQ(m.set_technique(c.technique), 0);
    EXPECT_EQ(m.run(), c.expected_code);
    if (c.expected_reports >= 0) {
      EXPECT_EQ(static_cast<int>(m.reports.size()), c.expected_reports);
    }
    EXPECT_EQ(m.criterion(), nullptr);
    ASSERT_FALSE(m.reports.empty());
    EXPECT_EQ(m.calls.back().x, m.reports.back().x) << "the run returns its last accepted iterate";
    EXPECT_EQ(m.calls.back().kind, CallbackKind::Hessian);
  }
}

TEST(ConvergenceOptions, NameTheCriterionThatStoppedTheRun) {
  struct Case {
    const char* name;
    NloptionsNode node;
    const char* criterion;
    double value;
  };
  const Case cases[] = {
      {"default", NloptionsNode(), "GCONV", 1e-8},
      {"loose ABSGCONV stops at the start", NloptionsNode().slot(kSlotAbsgconv, 1e6), "ABSGCONV", 1e6},
      {"GCONV off", NloptionsNode().slot(kSlotGconv, 0).slot(kSlotAbsgconv, 1e-3), "ABSGCONV", 1e-3},
      {"loose GCONV", NloptionsNode().slot(kSlotGconv, 1e-2), "GCONV", 1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSide m(bounded_rosenbrock());
    ASSERT_EQ(m.apply_options(c.node), 0);
    ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
    ASSERT_EQ(m.run(), 0);
    ASSERT_NE(m.criterion(), nullptr);
    EXPECT_STREQ(m.criterion(), c.criterion);
    EXPECT_DOUBLE_EQ(m.state().criterion->value, c.value);
  }
}

// The bounded Rosenbrock problem six times over, in separate pairs of parameters: twelve
// parameters, more than QUANEW starts from differences of the gradient for, so that its
// approximation starts from the identity; each pair follows the path of the single problem.
TestObjective replicated_rosenbrock() {
  constexpr std::size_t kPairs = 6;
  const TestObjective one = bounded_rosenbrock();
  TestObjective t = one;
  t.name = "replicated_rosenbrock";
  t.start.clear();
  t.lower.clear();
  t.upper.clear();
  t.solution.clear();
  for (std::size_t p = 0; p < kPairs; ++p) {
    t.start.insert(t.start.end(), one.start.begin(), one.start.end());
    t.lower.insert(t.lower.end(), one.lower.begin(), one.lower.end());
    t.upper.insert(t.upper.end(), one.upper.begin(), one.upper.end());
    t.solution.insert(t.solution.end(), one.solution.begin(), one.solution.end());
  }
  t.value = [one](const double* x) {
    double v = 0;
    for (std::size_t p = 0; p < kPairs; ++p) v += one.value(x + 2 * p);
    return v;
  };
  t.gradient = [one](const double* x, double* g) {
    for (std::size_t p = 0; p < kPairs; ++p) one.gradient(x + 2 * p, g + 2 * p);
  };
  t.hessian = nullptr;
  t.minimum = kPairs * one.minimum;
  return t;
}

// On the quasi-Newton approximation (no Hessian callback, started from the identity): with the
// problem's Hessian, or its differences at the start, the decrement is near exact and every
// threshold stops at the same iterate on this objective.
TEST(ConvergenceOptions, LooserGconvStopsNoLaterAndRepeatCountsStopLater) {
  auto iterations = [](const NloptionsNode& node) {
    ModuleSide m(replicated_rosenbrock(), Installed::WithGradient);
    EXPECT_EQ(m.apply_options(node), 0);
    EXPECT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
    EXPECT_EQ(m.run(), 0);
    return m.reports.size();
  };
  const std::size_t tight = iterations(NloptionsNode().slot(kSlotAbsgconv, 0));
  const std::size_t loose = iterations(NloptionsNode().slot(kSlotAbsgconv, 0).slot(kSlotGconv, 1e-2));
  EXPECT_LT(loose, tight);
  const std::size_t repeated =
      iterations(NloptionsNode().slot(kSlotAbsgconv, 0).slot(kSlotGconv, 1e-2).slot(kSlotGconvRepeats, 3));
  EXPECT_GT(repeated, loose);
}

TEST(UpdateAndLineSearch, EveryChoiceConvergesAndTheChoiceChangesTheRun) {
  struct Case {
    const char* name;
    int technique;
    int slot;
    double value;
  };
  const Case cases[] = {
      {"QUANEW DBFGS", kTechniqueQuasiNewton, kSlotUpdate, 1}, {"QUANEW DDFP", kTechniqueQuasiNewton, kSlotUpdate, 2},
      {"QUANEW BFGS", kTechniqueQuasiNewton, kSlotUpdate, 6},  {"QUANEW DFP", kTechniqueQuasiNewton, kSlotUpdate, 7},
      {"DBLDOG BFGS", kTechniqueDoubleDogleg, kSlotUpdate, 6},  {"CONGRA PB", kTechniqueConjugateGradient, kSlotUpdate, 11},
      {"CONGRA FR", kTechniqueConjugateGradient, kSlotUpdate, 12},
      {"CONGRA PR", kTechniqueConjugateGradient, kSlotUpdate, 13},
      {"CONGRA CD", kTechniqueConjugateGradient, kSlotUpdate, 14},
      {"QUANEW LINESEARCH=1", kTechniqueQuasiNewton, kSlotLinesearch, 1},
      {"QUANEW LINESEARCH=2", kTechniqueQuasiNewton, kSlotLinesearch, 2},
      {"QUANEW LINESEARCH=3", kTechniqueQuasiNewton, kSlotLinesearch, 3},
      {"NEWRAP LINESEARCH=1", kTechniqueNewtonRaphson, kSlotLinesearch, 1},
      {"NEWRAP LINESEARCH=3", kTechniqueNewtonRaphson, kSlotLinesearch, 3},
  };
  std::vector<std::vector<RecordedCall>> histories;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestObjective t = bounded_rosenbrock();
    ModuleSide m(t, Installed::WithGradient);
    ASSERT_EQ(m.apply_options(NloptionsNode().slot(c.slot, c.value)), 0);
    ASSERT_EQ(m.set_technique(c.technique), 0);
    ASSERT_EQ(m.run(), 0);
    EXPECT_NEAR(m.free_values[0], t.solution[0], t.tolerance);
    EXPECT_NEAR(m.free_values[1], t.solution[1], t.tolerance);
    histories.push_back(m.calls);
  }
  auto same = [](const std::vector<RecordedCall>& a, const std::vector<RecordedCall>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](const RecordedCall& p, const RecordedCall& q) { return p.x == q.x; });
  };
  EXPECT_FALSE(same(histories[0], histories[1])) << "DDFP gave the DBFGS iterates";
  EXPECT_FALSE(same(histories[6], histories[7])) << "FR gave the PR iterates";
  EXPECT_FALSE(same(histories[9], histories[11])) << "LINESEARCH=1 gave the Wolfe search's iterates";
}

TEST(TechniqueNone, EvaluatesOnceAtTheStartWithTheRichestCallback) {
  ModuleSide m(bounded_quadratic());
  ASSERT_EQ(m.set_technique(kTechniqueNone), 0);
  EXPECT_EQ(m.run(), 0);
  ASSERT_EQ(m.calls.size(), 1u);
  EXPECT_EQ(m.calls[0].kind, CallbackKind::Hessian);
  EXPECT_EQ(m.calls[0].x, bounded_quadratic().start);
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.reports[0].iteration, 0);
  EXPECT_EQ(*m.state().no_iterations_word, 1);
}

TEST(TechniqueNotRun, IsAcceptedAndRunsNothing) {
  ModuleSide m(bounded_quadratic());
  ASSERT_EQ(m.set_technique(kTechniqueNotRun), 0);
  EXPECT_EQ(m.run(), 0);
  EXPECT_TRUE(m.calls.empty());
  EXPECT_EQ(*m.state().no_iterations_word, 1);
}

TEST(MaxiterZero, KeepsTheStartAndSetsTheNoIterationWord) {
  ModuleSide m(bounded_rosenbrock());
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotMaxiter, 0)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(*m.state().no_iterations_word, 1);
  EXPECT_EQ(m.free_values, bounded_rosenbrock().start);
}

TEST(AllParametersOnBounds, FillTheBoundListWithoutACriterion) {
  TestObjective t = bounded_quadratic();
  t.start = {5, 0};
  t.upper = {0.5, 5};  // the minimiser over x0 <= 0.5, x1 >= 0 is the corner (0.5, 0)
  ModuleSide m(t);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  EXPECT_EQ(m.criterion(), nullptr);
  ASSERT_EQ(m.output().bound_list_count, 2);
  EXPECT_EQ(m.output().bound_list[0], 0);
  EXPECT_EQ(m.output().bound_list[1], 1);
  EXPECT_EQ(m.free_values, (std::vector<double>{0.5, 0}));
  EXPECT_EQ(m.calls.back().x, m.free_values);
}

TEST(SetTechnique, RefusesUnknownCodesAndMismatchedUpdates) {
  struct Case {
    const char* name;
    int update;  // 0: none
    int technique;
    int expected;
  };
  const Case cases[] = {
      {"OLDRAP", 0, 6, 1}, {"LEVMAR", 0, 8, 1}, {"HYQUAN", 0, 12, 1}, {"unknown 99", 0, 99, 1},
      {"negative", 0, -1, 1}, {"FR with QUANEW", 12, kTechniqueQuasiNewton, 2},
      {"BFGS with CONGRA", 6, kTechniqueConjugateGradient, 2}, {"DFP with DBLDOG", 7, kTechniqueDoubleDogleg, 0},
      {"BFGS with NEWRAP is ignored", 6, kTechniqueNewtonRaphson, 0}, {"1000 always", 12, kTechniqueNotRun, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleSide m(bounded_quadratic());
    if (c.update != 0) {
      ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotUpdate, c.update)), 0);
    }
    EXPECT_EQ(m.session.methods->set_technique(&m.session, c.technique), c.expected);
  }
}

TEST(ApplyOptions, RefusesBadNodesProblemsAndValues) {
  ModuleSide m(bounded_quadratic());
  EXPECT_EQ(m.session.methods->apply_options(&m.session, m.session.problem, nullptr), 1);
  OptimizerProblem stranger{};
  EXPECT_EQ(m.session.methods->apply_options(&m.session, &stranger, NloptionsNode().node()), 2);
  struct Case {
    const char* name;
    int slot;
    double value;
  };
  const Case bad[] = {{"LINESEARCH=9", kSlotLinesearch, 9}, {"LINESEARCH=0", kSlotLinesearch, 0},
                      {"UPDATE=5", kSlotUpdate, 5},         {"negative GCONV", kSlotGconv, -1},
                      {"negative MAXFUNC", kSlotMaxfunc, -3}, {"GCONV repeats 0", kSlotGconvRepeats, 0},
                      {"UPDATE=1e20", kSlotUpdate, 1e20}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.apply_options(NloptionsNode().slot(c.slot, c.value)), 3);
  }
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  EXPECT_EQ(m.run(), 0) << "a refused statement leaves the defaults in place";
}

TEST(ApplyOptions, AcceptsMissingSecondValuesAndHugeLimits) {
  ModuleSide m(bounded_quadratic());
  const double missing = std::numeric_limits<double>::quiet_NaN();
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotMaxiter, missing).slot(77, missing).slot(kSlotMaxfunc, 1e300)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  EXPECT_EQ(m.run(), 0);
  EXPECT_NEAR(m.free_values[0], 1, 1e-4);
}

TEST(ApplyOptions, AcceptsPrintingOptionsAndSocketWithNotes) {
  ModuleSide m(bounded_quadratic());
  ASSERT_EQ(m.apply_options(NloptionsNode().bit(kBitPall).slot(kSlotVersion, 2).slot(kSlotSocket, 0)), 0);
  const std::vector<std::string> notes = take_library_notes();
  auto has = [&](const char* text) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };
  EXPECT_FALSE(has("PALL")) << "a printing option chooses the tables under NLPRINT";
  EXPECT_TRUE(has("VERSION"));
  EXPECT_TRUE(has("WARNING: The NLOPTIONS option SOCKET="));
  // Without a table manager (no NLPRINT) the run says that the printing option takes no effect.
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  ASSERT_EQ(m.run(), 0);
  const std::vector<std::string> run_notes = take_library_notes();
  ASSERT_EQ(run_notes.size(), 1U);
  EXPECT_EQ(run_notes[0], "NOTE: The NLOPTIONS printing options take effect only with the NLPRINT option.");
}

TEST(ApplyOptions, LsprecisionGoesIntoTheProblemField) {
  ModuleSide m(bounded_quadratic());
  EXPECT_TRUE(std::isnan(m.session.problem->line_search_precision)) << "a fresh problem leaves it unset";
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotLsprecision, 0.25)), 0);
  EXPECT_EQ(m.session.problem->line_search_precision, 0.25);
}

TEST(InvalidProblems, FailWithTheirCodesAndAFailureText) {
  {
    TestObjective t = bounded_quadratic();
    t.lower = {1, 0};
    t.upper = {0, 5};
    ModuleSide m(t);
    EXPECT_EQ(m.run(), kRunInvalidProblem);
    EXPECT_GT(m.output().failure_text_length, 0);
    EXPECT_TRUE(m.calls.empty());
  }
  {
    TestObjective t = failing_region();
    t.start = {4, 0};  // inside the failing region
    ModuleSide m(t);
    EXPECT_EQ(m.run(), kRunStartFailed);
    EXPECT_EQ(m.calls.size(), 1u);
  }
}

TEST(NoBounds, LargestDoublesAndAbsentArraysLeaveTheProblemUnbounded) {
  // Unconstrained minimiser of the quadratic: x1 = -8.5 / 3.875, x0 = 1 - x1 / 4.
  const double x1 = -8.5 / 3.875, x0 = 1 - x1 / 4;
  constexpr double kLargest = 1.7976931348623157e308;
  for (bool arrays : {true, false}) {
    for (int technique : {kTechniqueQuasiNewton, kTechniqueTrustRegion, kTechniqueNewtonRidge, kTechniqueNelderMead}) {
      SCOPED_TRACE(std::to_string(technique) + (arrays ? " with DBL_MAX bounds" : " without bound arrays"));
      TestObjective t = bounded_quadratic();
      t.lower = {-kLargest, -kLargest};
      t.upper = {kLargest, kLargest};
      ModuleSide m(t);
      if (!arrays) {
        m.session.problem->bounds_present = 0;
        m.session.problem->lower_bounds = nullptr;
        m.session.problem->upper_bounds = nullptr;
      }
      ASSERT_EQ(m.set_technique(technique), 0);
      ASSERT_EQ(m.run(), 0);
      const double tolerance = technique == kTechniqueNelderMead ? 1e-2 : 1e-4;
      EXPECT_NEAR(m.free_values[0], x0, tolerance);
      EXPECT_NEAR(m.free_values[1], x1, tolerance);
    }
  }
}

TEST(StartingValues, OutsideTheBoxAreMovedOntoTheBound) {
  TestObjective t = bounded_quadratic();
  t.start = {9, -3};
  ModuleSide m(t);
  ASSERT_EQ(m.run(), 0);
  for (const RecordedCall& c : m.calls) {
    EXPECT_LE(c.x[0], 5);
    EXPECT_GE(c.x[1], 0);
  }
  EXPECT_NEAR(m.free_values[0], 1, 1e-4);
}

TEST(HostException, UnwindsThroughTheLibraryAndLeavesTheSessionReleasable) {
  ModuleSide m(bounded_rosenbrock());
  m.throw_in_callback = true;
  EXPECT_THROW(m.run(), HostStepEnd);
  m.throw_in_callback = false;
  ASSERT_EQ(m.set_technique(kTechniqueQuasiNewton), 0);
  EXPECT_EQ(m.run(), 0) << "a later run of the same session works";
}

// Memory that runs out inside the run (here in a callback) is no result of the run: the run
// returns the out-of-memory code for the module to end the step, and the session stays usable.
TEST(OutOfMemory, EndsTheRunWithItsOwnCodeAndLeavesTheSessionUsable) {
  for (int technique : {kTechniqueQuasiNewton, kTechniqueNelderMead, kTechniqueNewtonRidge}) {
    SCOPED_TRACE(technique);
    ModuleSide m(bounded_rosenbrock());
    ASSERT_EQ(m.set_technique(technique), 0);
    m.out_of_memory_in_callback = true;
    EXPECT_EQ(m.run(), kRunOutOfMemory);
    m.out_of_memory_in_callback = false;
    EXPECT_EQ(m.run(), 0) << "a later run of the same session works";
  }
}

TEST(Restart, KeepsTechniqueAndOptions) {
  ModuleSide m(bounded_rosenbrock());
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotMaxiter, 1)), 0);
  ASSERT_EQ(m.set_technique(kTechniqueTrustRegion), 0);
  m.session.methods->restart(&m.session, 2);
  EXPECT_EQ(m.session.problem->technique, kTechniqueTrustRegion);
  EXPECT_EQ(m.run(), kRunIterationLimit);
  EXPECT_EQ(m.reports.size(), 2u);
}

TEST(NewProblem, StartsFromDefaultsAndTheModulesFreeCount) {
  ModuleSide m(bounded_quadratic());
  ASSERT_EQ(m.apply_options(NloptionsNode().slot(kSlotMaxiter, 1)), 0);
  m.session.methods->new_problem(&m.session, 2);
  OptimizerProblem& p = *m.session.problem;
  EXPECT_EQ(p.free_count, 2);
  EXPECT_EQ(p.technique, kTechniqueQuasiNewton);
  p.free_values = m.free_values.data();
  p.user = &m;
  p.bounds_present = 1;
  p.lower_bounds = m.lower.data();
  p.upper_bounds = m.upper.data();
  EXPECT_EQ(m.run(), 0) << "MAXITER=1 of the previous problem is gone";
}

// The problem t with its parameters in other units: z_i = y_i / units[i], y the parameters of t.
TestObjective in_units(const TestObjective& t, const std::vector<double>& units) {
  TestObjective z = t;
  const std::size_t n = units.size();
  const auto to_y = [units, n](const double* x) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * units[i];
    return y;
  };
  z.value = [t, to_y](const double* x) { return t.value(to_y(x).data()); };
  z.gradient = [t, to_y, units, n](const double* x, double* g) {
    t.gradient(to_y(x).data(), g);
    for (std::size_t i = 0; i < n; ++i) g[i] *= units[i];
  };
  z.hessian = [t, to_y, units, n](const double* x, double* h) {
    t.hessian(to_y(x).data(), h);
    for (std::size_t i = 0, k = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j, ++k) h[k] *= units[i] * units[j];
  };
  z.fails = [t, to_y](const double* x) { return t.fails(to_y(x).data()); };
  for (std::size_t i = 0; i < n; ++i) {
    z.start[i] /= units[i];
    z.lower[i] /= units[i];
    z.upper[i] /= units[i];
    z.solution[i] /= units[i];
  }
  return z;
}

// Given each parameter's scale, a run steps as it does on the parameters times their scales:
// the problem in units near 1e-8 and 1e8 makes the calls and reports of the problem in its own
// units, each point handed over in the module's units, whatever the technique. The units are
// powers of 2, so that both runs see the same numbers to the last bit (the failing region's
// trust-region run turns on the rounding of its start). A scale that is not a positive number
// is an invalid problem.
TEST(ParameterScales, MakeTheRunTheSameInAnyUnitsOfTheParameters) {
  const std::vector<double> units = {0x1p-27, 0x1p27};  // 7.5e-9 and 1.3e8
  for (const TestObjective& own : {bounded_quadratic(), bounded_rosenbrock(), failing_region()}) {
    for (int technique : {kTechniqueQuasiNewton, kTechniqueTrustRegion, kTechniqueNewtonRidge, kTechniqueNelderMead}) {
      SCOPED_TRACE(own.name + " technique " + std::to_string(technique));
      ModuleSide reference(own);
      ASSERT_EQ(reference.set_technique(technique), 0);
      const int code = reference.run();
      ModuleSide scaled(in_units(own, units));
      ASSERT_EQ(scaled.set_technique(technique), 0);
      scaled.session.problem->parameter_scales = units.data();
      EXPECT_EQ(scaled.run(), code);
      ASSERT_EQ(scaled.calls.size(), reference.calls.size());
      for (std::size_t c = 0; c < scaled.calls.size(); ++c) {
        EXPECT_EQ(scaled.calls[c].kind, reference.calls[c].kind) << "call " << c;
        for (std::size_t i = 0; i < units.size(); ++i) {
          EXPECT_DOUBLE_EQ(scaled.calls[c].x[i] * units[i], reference.calls[c].x[i]) << "call " << c << " parameter " << i;
        }
      }
      ASSERT_EQ(scaled.reports.size(), reference.reports.size());
      for (std::size_t r = 0; r < scaled.reports.size(); ++r) {
        EXPECT_EQ(scaled.reports[r].iteration, reference.reports[r].iteration);
        for (std::size_t i = 0; i < units.size(); ++i) {
          EXPECT_DOUBLE_EQ(scaled.reports[r].x[i] * units[i], reference.reports[r].x[i])
              << "report " << r << " parameter " << i;
        }
      }
    }
  }
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    ModuleSide m(bounded_quadratic());
    const std::vector<double> scales = {1.0, bad};
    m.session.problem->parameter_scales = scales.data();
    EXPECT_EQ(m.run(), kRunInvalidProblem);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_GT(m.output().failure_text_length, 0);
  }
}

}  // namespace

namespace {

// f = (x0 - 2)^2 + (x1 + 3)^2 on x0 in [0, 10] and x1 + x0 / 2 >= 0, a wedge whose edge
// x1 = -x0 / 2 no box holds; evaluations fail beyond it, as the module's screen of a CS block
// rejects them. The minimiser on the edge is (2.8, -1.4), f = 3.2, where the gradient
// (1.6, 3.2) is 3.2 times the edge's normal (1/2, 1).
TestObjective wedge() {
  TestObjective t;
  t.name = "wedge";
  t.start = {1, 1};
  t.lower = {0, -10};  // the box the callback screens; the wedge's edge is its failing region
  t.upper = {10, 10};
  t.value = [](const double* x) { return (x[0] - 2) * (x[0] - 2) + (x[1] + 3) * (x[1] + 3); };
  t.gradient = [](const double* x, double* g) {
    g[0] = 2 * (x[0] - 2);
    g[1] = 2 * (x[1] + 3);
  };
  t.hessian = [](const double*, double* h) {
    h[0] = 2;
    h[1] = 0;
    h[2] = 2;
  };
  t.fails = [](const double* x) { return x[1] + 0.5 * x[0] < 0; };
  t.solution = {2.8, -1.4};
  t.minimum = 3.2;
  t.tolerance = 1e-4;
  return t;
}

}  // namespace

// A parameter linked to another is bounded in its value plus the link's weight times the
// other's: every technique, with the module's derivatives or its own differences, steps along
// that edge as along a bound and ends on it at the wedge's minimiser, never calling beyond it,
// and hands the module its points and gradients in the module's own parameters (scales as
// well). Without the link the edge is only a failing region, which the runs stop at short of
// the minimiser. A link that names the parameter itself, one out of range, one to a linked
// parameter, or a weight that is not a number is an invalid problem.
TEST(ParameterLinks, MakeALinearEdgeABoundOfTheRun) {
  const std::vector<std::int32_t> links = {-1, 0};
  const std::vector<double> weights = {0.0, 0.5};
  const std::vector<double> linked_lower = {0, 0};  // x1 + x0 / 2 >= 0
  const std::vector<double> scales = {0.5, 4.0};
  struct Case {
    int technique;
    Installed installed;
  };
  const Case cases[] = {
      {kTechniqueQuasiNewton, Installed::WithHessian},    {kTechniqueQuasiNewton, Installed::WithGradient},
      {kTechniqueQuasiNewton, Installed::ObjectiveOnly},  {kTechniqueTrustRegion, Installed::WithHessian},
      {kTechniqueNewtonRaphson, Installed::WithHessian},  {kTechniqueNewtonRidge, Installed::WithHessian},
      {kTechniqueDoubleDogleg, Installed::WithGradient},  {kTechniqueConjugateGradient, Installed::WithGradient},
      {kTechniqueNelderMead, Installed::ObjectiveOnly},
  };
  for (const Case& c : cases) {
    for (bool scaled : {false, true}) {
      SCOPED_TRACE(std::to_string(c.technique) + (scaled ? " scaled" : "") + " installed " +
                   std::to_string(static_cast<int>(c.installed)));
      const TestObjective t = wedge();
      ModuleSide m(t, c.installed);
      ASSERT_EQ(m.set_technique(c.technique), 0);
      m.session.problem->parameter_links = links.data();
      m.session.problem->parameter_link_weights = weights.data();
      m.session.problem->lower_bounds = linked_lower.data();
      if (scaled) m.session.problem->parameter_scales = scales.data();
      EXPECT_EQ(m.run(), kRunConverged);
      ASSERT_FALSE(m.calls.empty());
      for (const RecordedCall& call : m.calls) EXPECT_GE(call.x[1] + 0.5 * call.x[0], 0.0);
      const std::vector<double>& x = m.calls.back().x;
      const double tolerance = c.technique == kTechniqueNelderMead ? 1e-3 : t.tolerance;
      EXPECT_NEAR(x[0], t.solution[0], tolerance);
      EXPECT_NEAR(x[1], t.solution[1], tolerance);
      EXPECT_NEAR(m.state().point->objective, t.minimum, tolerance);
      // Each report hands over the module's own gradient at its point.
      for (const RecordedReport& r : m.reports) {
        if (r.gradient.empty() || c.installed == Installed::ObjectiveOnly) continue;
        EXPECT_NEAR(r.gradient[0], 2 * (r.x[0] - 2), 1e-9 * (1 + std::fabs(r.x[0])));
        EXPECT_NEAR(r.gradient[1], 2 * (r.x[1] + 3), 1e-9 * (1 + std::fabs(r.x[1])));
      }
    }
  }
  {
    // A start beyond the edge is moved onto it, and the note gives the module's values.
    TestObjective t = wedge();
    t.start = {1, -1};
    ModuleSide m(t);
    m.session.problem->parameter_links = links.data();
    m.session.problem->parameter_link_weights = weights.data();
    m.session.problem->lower_bounds = linked_lower.data();
    EXPECT_EQ(m.run(), kRunConverged);
    EXPECT_EQ(take_library_notes(),
              std::vector<std::string>{"NOTE: The starting value -1 of parameter 2 lies outside its bounds; -0.5 is used."});
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ(m.calls.front().x, (std::vector<double>{1, -0.5}));
  }
  {
    // The same wedge without the link: the run cannot step along the edge.
    ModuleSide m(wedge());
    m.run();
    EXPECT_GT(std::fabs(m.calls.back().x[0] - 2.8), 1e-2);
  }
  const std::vector<std::vector<std::int32_t>> bad_links = {{-1, 1}, {-1, 2}, {1, 0}, {-1, -2}};
  for (const std::vector<std::int32_t>& bad : bad_links) {
    ModuleSide m(wedge());
    m.session.problem->parameter_links = bad.data();
    m.session.problem->parameter_link_weights = weights.data();
    EXPECT_EQ(m.run(), kRunInvalidProblem);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_GT(m.output().failure_text_length, 0);
  }
  const std::vector<double> not_a_number = {0.0, std::numeric_limits<double>::quiet_NaN()};
  ModuleSide m(wedge());
  m.session.problem->parameter_links = links.data();
  m.session.problem->parameter_link_weights = not_a_number.data();
  EXPECT_EQ(m.run(), kRunInvalidProblem);
  EXPECT_TRUE(m.calls.empty());
}
