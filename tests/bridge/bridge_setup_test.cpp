// Loading the library and setting up a problem: technique choice, installed callbacks and
// iteration report, problem fields; failed loads with their log lines; METHOD=EMREML without
// the library; and the run settling on the returned solution before the fit goes on.
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <filesystem>

#include "bridge_step.h"
#include "estimate/bridge.h"
#include "one_way_model.h"
#include "state/label_slots.h"

namespace {

FitLayout profiled_layout() {
  FitLayout f;
  f.start = {1.0, 0.0};
  f.lower = {1.110223024625157e-12};
  f.upper = {10.0};
  return f;
}

struct SetupCase {
  const char* name;
  FitMethod method;
  int technique;
  bool noiter, dud, hessfidi, noprint, nlprint, noitprint;
  int expected_technique;
  bool gradient, hessian, manager;
};

const SetupCase kSetups[] = {
    {"RemlDefault", FitMethod::kReml, -1, false, false, false, false, false, false, 10, true, true, false},
    {"NoiterForcesNone", FitMethod::kReml, 4, true, false, false, false, false, false, 1, true, true, false},
    {"TechniqueKept", FitMethod::kReml, 13, false, false, false, false, false, false, 13, true, true, false},
    {"DudObjectiveOnly", FitMethod::kReml, -1, false, true, false, false, false, false, 10, false, false, false},
    {"HessfidiKeepsGradient", FitMethod::kReml, -1, false, false, true, false, false, false, 10, true, false, false},
    {"Noprint", FitMethod::kReml, -1, false, false, false, true, false, false, 10, true, true, false},
    {"NlprintHandsManager", FitMethod::kReml, -1, false, false, false, false, true, false, 10, true, true, true},
    {"NoprintWithNlprint", FitMethod::kReml, -1, false, false, false, true, true, false, 10, true, true, false},
    {"Noitprint", FitMethod::kReml, -1, false, false, false, false, false, true, 10, true, true, false},
};

class Setup : public BridgeHost, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(Setup, TechniqueCallbacksAndProblem) {
  const SetupCase& c = GetParam();
  OutputSession session{};
  session.manager = &session;
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    s->work.technique = c.technique;
    s->options.noiter = c.noiter;
    s->work.dud = c.dud;
    s->work.no_analytic_hessian = c.hessfidi;
    s->options.noprint = c.noprint;
    s->options.nlprint = c.nlprint;
    s->options.noitprint = c.noitprint;
    s->work.output_session = &session;
    ASSERT_EQ(load_bridge(s->fit_context(), c.method, false), kBridgeReady);
    s->work.output_session = nullptr;
    EXPECT_EQ(s->work.bridge_loaded, 1);
    EXPECT_EQ(s->work.technique, c.expected_technique);
    const BridgeSession& b = s->work.bridge;
    EXPECT_EQ(b.callbacks->objective, &evaluate_objective);
    EXPECT_EQ(b.callbacks->objective_gradient != nullptr, c.gradient);
    EXPECT_EQ(b.callbacks->objective_hessian != nullptr, c.hessian);
    EXPECT_EQ(b.iteration_report, &report_optimizer_iteration);
    const BridgeOutput* out = b.output_holder->output;
    EXPECT_EQ(out->table_manager != nullptr, c.manager);
    EXPECT_STREQ(out->product_name, "Stat");
    EXPECT_EQ(out->product_name_length, 4);
    EXPECT_STREQ(out->procedure_name, "Tovarin");
    EXPECT_EQ(out->procedure_name_length, 7);
    const OptimizerProblem* p = b.problem;
    EXPECT_EQ(p->technique, c.expected_technique);
    EXPECT_EQ(p->free_count, 1);
    EXPECT_EQ(p->free_values, s->work.parameter_block->free_values);
    EXPECT_EQ(p->free_values[0], 1.0);
    EXPECT_EQ(p->bounds_present, 1);
    EXPECT_EQ(p->upper_bounds[0], 10.0);
    EXPECT_EQ(p->user, nullptr);  // a run hands the callbacks their context while it lasts
    EXPECT_EQ(p->flags & 1u, 0u);
    EXPECT_EQ(p->minimize, 1);
    EXPECT_EQ(p->use_callbacks, 1);
    if (c.dud) {
      EXPECT_EQ(p->finite_difference_step, 1.110223024625157e-05);
    }
    const ParameterBlock* block = s->work.parameter_block;
    EXPECT_EQ(block->shown_iteration, -1);
    EXPECT_EQ(block->running, -1);
    EXPECT_EQ(block->previous_iteration, -1);
    EXPECT_TRUE(std::isnan(block->objective_value));
    EXPECT_TRUE(std::isnan(block->objective_change));
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, Setup, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeHost, NewtonRaphsonDefaultsItsLineSearchPrecision) {
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    s->work.technique = 3;
    ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
    EXPECT_EQ(s->work.bridge.problem->line_search_precision, 0.4);
  });
}

TEST_F(BridgeHost, RefusedTechniqueGivesSix) {
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    s->work.technique = 77;
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeTechniqueRefused);
  });
}

// NLOPTIONS refused by the library (a negative GCONV=): result 1 without a log line.
TEST_F(BridgeHost, RefusedNloptionsGiveOne) {
  NloptionsStatement statement;
  statement.set(20, -1.0);
  GivenNloptions given(statement);
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeNotLoaded);
    EXPECT_EQ(s->work.bridge_loaded, 1);
  });
  EXPECT_EQ(log.str().find("could not load"), std::string::npos);
}

// Zero free parameters: only the profiled residual, or every optimization parameter held.
TEST_F(BridgeHost, NoFreeParameterGivesTwo) {
  run_fit_step([&](ProcState* s) {
    FitLayout only_residual;
    only_residual.optimized = 0;
    only_residual.params = 1;
    prepare_fit(s, only_residual);
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeNoFreeParameter);
    FitLayout all_held = profiled_layout();
    all_held.hold = {1, 0};
    all_held.lower.clear();
    all_held.upper.clear();
    prepare_fit(s, all_held);
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeNoFreeParameter);
    EXPECT_EQ(s->work.parameter_block->free_count, 0);
  });
}

// A lib folder without the library: REML cannot start, EMREML does not need it.
TEST_F(BridgeHost, MissingLibraryFailsRemlButNotEmreml) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("bridge_empty_" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  use_lib_folder(empty.string());
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    s->work.technique = 4;
    s->options.noiter = 1;
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kEmReml, false), kBridgeReady);
    EXPECT_EQ(s->work.technique, 1000);
    EXPECT_EQ(s->work.bridge_loaded, 0);
    EXPECT_EQ(s->work.bridge.library_handle, nullptr);
    EXPECT_EQ(s->work.parameter_block->free_values[0], 1.0);
  });
  EXPECT_EQ(log.str().find("could not load"), std::string::npos);
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeNotLoaded);
    EXPECT_EQ(s->work.bridge_loaded, 0);
  });
  EXPECT_NE(log.str().find("could not load qorvexbr bridge: Your installation of QOR is likely not correct."),
            std::string::npos);
  std::filesystem::remove_all(empty);
}

// A library whose entry leaves the session without its records: the load fails, and a second
// attempt in the step says so; nothing is released at the end.
TEST_F(BridgeHost, IncompleteEntryFailsAndASecondAttemptIsRefused) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bridge_fake_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(std::string(QOR_TEST_BUILD_DIR) + "/tests/libqorfixture.so", folder / "libqorvexbr.so");
  use_lib_folder(folder.string());
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeNotLoaded);
    EXPECT_EQ(log.str().find("Server is already loaded"), std::string::npos);
    EXPECT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeNotLoaded);
    EXPECT_EQ(s->work.bridge_loaded, 0);
    s->work.bridge.callbacks = nullptr;
  });
  const std::string text = log.str();
  const auto already = text.find("Server is already loaded: you only load once.");
  ASSERT_NE(already, std::string::npos);
  EXPECT_NE(text.find("could not load qorvexbr bridge", already), std::string::npos);
  std::filesystem::remove_all(folder);
}

// The run settles on the returned solution: a fake run leaves its last evaluation somewhere
// else, or weaker than the richest callback, or returns a point that cannot be evaluated.
struct SettleCase {
  const char* name;
  double evaluated;            // the point the fake run evaluates
  bool evaluate_with_hessian;  // with the richest callback, else the objective only
  double returned;             // the point it leaves in the free values
  int solves;                  // solves expected in all
  int status;
};

const SettleCase kSettles[] = {
    {"LastEvaluationIsTheSolution", 1.5, true, 1.5, 1, 0},
    {"ReturnedPointNotEvaluated", 1.5, true, 2.0, 2, 0},
    {"LastEvaluationTooPoor", 1.5, false, 1.5, 1, 0},  // the same point: its solve serves the derivatives
    {"ReturnedPointOutOfBounds", 1.5, true, 20.0, 1, 1},
};

const SettleCase* g_settle = nullptr;

int fake_run(BridgeSession* session) {
  session->state->point->user = session->problem->user;
  session->problem->free_values[0] = g_settle->evaluated;
  BridgeCallback callback = g_settle->evaluate_with_hessian ? session->callbacks->objective_hessian
                                                            : session->callbacks->objective;
  callback(session);
  session->problem->free_values[0] = g_settle->returned;
  return 0;
}

class Settle : public BridgeHost, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(Settle, FitGoesOnFromTheReturnedSolution) {
  const SettleCase& c = GetParam();
  g_settle = &c;
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    s->options.noprint = 1;
    ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
    BridgeMethods* real = s->work.bridge.methods;
    BridgeMethods faked = *real;
    faked.run = &fake_run;
    s->work.bridge.methods = &faked;
    run_bridge_optimizer(s->fit_context());
    s->work.bridge.methods = real;
    // No callback reaches the fit's records once the run has returned.
    EXPECT_EQ(s->work.bridge.problem->user, nullptr);
    EXPECT_EQ(s->work.bridge.state->point->user, nullptr);
    EXPECT_EQ(s->results.convergence_status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(model.last_point, std::vector<double>{c.returned});
      EXPECT_EQ(s->work.parameter_block->evaluated_kind, kEvaluatedHessian);
    } else {
      EXPECT_EQ(std::string(s->work.text_buffers[kConvergenceText], s->results.convergence_text_length),
                "The optimization stopped before the first iteration: the evaluation at the final point failed.");
    }
  });
  EXPECT_EQ(model.solves, c.solves);
}

INSTANTIATE_TEST_SUITE_P(Cases, Settle, ::testing::ValuesIn(kSettles),
                         [](const auto& info) { return std::string(info.param.name); });

// A run whose memory ran out (the library's own, or a callback's) ends the step as exhausted
// memory anywhere does: status 1016 and the host's one out-of-memory message, no convergence
// status of a fit that did not happen.
int out_of_memory_run(BridgeSession*) { return kRunOutOfMemory; }

TEST_F(BridgeHost, RunOutOfMemoryEndsTheStepAsOutOfMemory) {
  const OneWayData data = load_one_way_references().front();
  OneWayModel model(data);
  bool returned = false;
  const StepResult result = run_fit_step([&](ProcState* s) {
    prepare_fit(s, profiled_layout());
    s->options.noprint = 1;
    ASSERT_EQ(load_bridge(s->fit_context(), FitMethod::kReml, false), kBridgeReady);
    count_releases(s);
    BridgeMethods faked = *s->work.bridge.methods;
    faked.run = &out_of_memory_run;
    s->work.bridge.methods = &faked;
    run_bridge_optimizer(s->fit_context());
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_TRUE(result.ended_by_host);
  EXPECT_EQ(result.status, 1016);
  EXPECT_EQ(issued_count(1, 15), 1);
  EXPECT_FALSE(issued(856, 110) || issued(856, 111) || issued(856, 372));
  EXPECT_EQ(release_count(), 1);
}

}  // namespace
