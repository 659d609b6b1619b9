// The optimizer run of one REML fit: opens the iteration history, lets the library optimize
// through the callbacks, makes sure the state left behind belongs to the returned solution,
// closes the history and composes the convergence status. Also the per-iteration report.
#include <cstring>

#include "estimate/bridge.h"
#include "estimate/bridge_neighbours.h"
#include "host/host_ops.h"
#include "host/message_names.h"
#include "host/step_codes.h"
#include "qor/abi/missing_value.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// The richest callback the problem has installed, and its kind.
BridgeCallback richest_callback(const BridgeCallbacks* callbacks, EvaluationKind* kind) {
  if (callbacks->objective_hessian != nullptr) {
    *kind = kEvaluatedHessian;
    return callbacks->objective_hessian;
  }
  if (callbacks->objective_gradient != nullptr) {
    *kind = kEvaluatedGradient;
    return callbacks->objective_gradient;
  }
  *kind = kEvaluatedObjective;
  return callbacks->objective;
}

// The fit goes on from the state of the latest evaluation: unless that evaluation was a good
// one, at the returned point, by the richest callback, evaluate the returned point once more.
// A failure there turns a successful run into a failed final evaluation.
int settle_on_solution(GroupWork& work, int run_code) {
  BridgeSession* session = &work.bridge;
  ParameterBlock* block = work.parameter_block;
  if (block->free_count <= 0 || session->callbacks == nullptr) return run_code;
  EvaluationKind kind = kEvaluatedObjective;
  BridgeCallback callback = richest_callback(session->callbacks, &kind);
  if (callback == nullptr) return run_code;
  const bool current = block->evaluated_kind >= kind && block->evaluated_code == kEvaluationComplete &&
                       block->evaluated_point != nullptr &&
                       std::memcmp(block->evaluated_point, block->free_values, sizeof(double) * block->free_count) == 0;
  if (current) return run_code;
  const int code = callback(session);
  if (code != kEvaluationComplete && run_code >= 0) return kRunFinalEvaluationFailed;
  return run_code;
}

// The library's gradient array when its iterations carry the module's gradient: a technique
// that steps by derivatives over the gradient callback. The simplex uses objective values
// only, and without the callback (DUD) the library's gradient is its own differences.
double* library_gradient_of(const GroupWork& work) {
  const BridgeSession* session = &work.bridge;
  const bool gradient_callback = session->callbacks != nullptr && session->callbacks->objective_gradient != nullptr;
  const std::int32_t technique = work.technique;
  const bool steps_by_derivatives = technique != kTechniqueNelderMead && technique != kTechniqueNotRun;
  if (!gradient_callback || !steps_by_derivatives || session->state == nullptr || session->state->point == nullptr) {
    return nullptr;
  }
  return session->state->point->gradient;
}

// Says once how many evaluations of the run were rejected because the residual variance fell
// below its tolerance. Profiled, that variance is what the fit leaves unexplained: the model
// fits the data exactly there. Under NOPROFILE it is a parameter the optimizer tried.
void note_collapsed_evaluations(const GroupWork& work) {
  ParameterBlock* block = work.parameter_block;
  if (block->collapsed_evaluations <= 0) return;
  const long long count = block->collapsed_evaluations;
  const int first = block->first_collapse_iteration;
  if (work.noprofile) {
    if (first < 0) {
      host_issue_message(kCatalog, msg::kResidualTriedBelowToleranceAtStart, count);
    } else {
      host_issue_message(kCatalog, msg::kResidualTriedBelowTolerance, count, first);
    }
  } else if (first < 0) {
    host_issue_message(kCatalog, msg::kExactFitPointsAtStart, count);
  } else {
    host_issue_message(kCatalog, msg::kExactFitPoints, count, first);
  }
  block->collapsed_evaluations = 0;
}

}  // namespace

BridgeCallbackContext::BridgeCallbackContext(const FitContext& fit) : fit_(fit) {
  BridgeSession& session = fit_.work.bridge;
  if (session.problem != nullptr) {
    problem_user_ = session.problem->user;
    session.problem->user = &fit_;
  }
  if (session.state != nullptr && session.state->point != nullptr) {
    point_user_ = session.state->point->user;
    session.state->point->user = &fit_;
  }
}

BridgeCallbackContext::~BridgeCallbackContext() {
  BridgeSession& session = fit_.work.bridge;
  if (session.problem != nullptr) session.problem->user = problem_user_;
  if (session.state != nullptr && session.state->point != nullptr) session.state->point->user = point_user_;
}

int run_bridge_optimizer(const FitContext& fit) {
  // The callbacks and the iteration report work on the fit's records while the run lasts.
  const BridgeCallbackContext context(fit);
  const BridgeNeighbours& neighbours = bridge_neighbours();
  BridgeSession* session = &fit.work.bridge;
  ParameterBlock* block = fit.work.parameter_block;
  // Known before the history is defined, so that ITDETAILS gets its gradient columns.
  block->library_gradient = library_gradient_of(fit.work);
  if (!iteration_history_quiet(fit.options)) neighbours.write_iteration_history(fit);

  block->running = 1;
  int run_code = session->methods->run(session);
  // Memory the library could not have (its own or a callback's) is exhausted memory like any
  // other, never a result of the fit: the host's one out-of-memory message and status.
  if (run_code == kRunOutOfMemory) end_step(kOutOfMemory);
  run_code = settle_on_solution(fit.work, run_code);
  block->running = 0;
  note_collapsed_evaluations(fit.work);

  if (fit.work.iter_history_open) {
    neighbours.end_table(fit.work.output_session);
    fit.work.iter_history_open = 0;
  }
  return compose_convergence_status(fit, run_code);
}

int report_optimizer_iteration(BridgeSession* session) {
  OptimizerState* library = session->state;
  const FitContext& fit = *static_cast<const FitContext*>(library->point->user);
  ParameterBlock* block = fit.work.parameter_block;

  block->previous_iteration = block->library_iteration;
  block->library_iteration = static_cast<std::int32_t>(library->counters->iteration);
  block->objective_value = library->point->objective;
  block->objective_change = has_missing_exponent(block->previous_objective)
                                ? missing_value()
                                : block->previous_objective - block->objective_value;
  block->previous_objective = block->objective_value;
  block->shown_iteration = block->library_iteration + block->iteration_offset;
  block->library_iteration = block->shown_iteration;
  // The library's array of the reported iterate (the pointer the last evaluation left may be stale).
  if (block->library_gradient != nullptr && block->gradient_copy != nullptr && library->point->gradient != nullptr) {
    std::memcpy(block->gradient_copy, library->point->gradient, sizeof(double) * block->free_count);
  }
  if (!iteration_history_quiet(fit.options)) bridge_neighbours().write_iteration_history(fit);
  block->evaluations_since_report = 0;
  return 0;
}
