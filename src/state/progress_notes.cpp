// Progress messages of a step (see progress_notes.h). Runs at the start of each set-up phase,
// once per iteration and within long passes; the host decides whether they are shown.
#include "state/progress_notes.h"

#include <array>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/matrix_extension.h"
#include "qor/abi/optimizer_bridge.h"
#include "state/parameter_block.h"
#include "host/message_names.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// The message of each phase.
constexpr std::array<std::int32_t, static_cast<int>(ProgressPhase::kCount)> kPhaseMessages = {
    msg::kLevelizingProgress,  // kLevelizing: the BY group's levels are read
    msg::kDataPassProgress,    // kDataPass: the observations go into the equations
    msg::kEstimationProgress,  // kEstimation: the covariance parameters are estimated
};
static_assert(kPhaseMessages.size() == static_cast<std::size_t>(ProgressPhase::kCount));

// The clock's reading at the latest progress message (0 before the first).
double last_progress_note = 0.0;

void issue_progress(std::int32_t message) {
  host_issue_message(kCatalog, message);
  last_progress_note = host_time_seconds();
}

}  // namespace

void report_phase_progress(ProgressPhase phase) {
  issue_progress(kPhaseMessages[static_cast<std::size_t>(phase)]);
}

void report_count_progress(std::int32_t message, std::int64_t count) {
  host_issue_message(kCatalog, message, static_cast<long long>(count));
  last_progress_note = host_time_seconds();
}

ProgressCounter::ProgressCounter(std::int32_t message, std::int64_t total, std::int64_t check_every)
    : message_(message), total_(total > 0 ? total : 0), check_every_(check_every > 0 ? check_every : 1),
      next_check_(check_every_) {}

void ProgressCounter::check(std::int64_t done) {
  next_check_ = done + check_every_;
  const double now = host_time_seconds();
  if (now - last_progress_note < kInterval) return;
  const long long count = done;
  const long long total = total_ >= done ? total_ : done;
  host_issue_message(kCatalog, message_, count, total);
  last_progress_note = host_time_seconds();
}

std::int32_t report_solver_progress(void*, std::int32_t step, std::int64_t done, std::int64_t total) {
  if (step == qor::abi::kMatrixProgressOrdering && done == 0) {
    report_count_progress(msg::kOrderingProgress, total);
    return 0;
  }
  std::int32_t message = 0;
  switch (step) {
    case qor::abi::kMatrixProgressOrdering:
      if (done >= total) return 0;
      message = msg::kOrderingColumnsProgress;
      break;
    case qor::abi::kMatrixProgressFactoring:
      message = msg::kFactoringProgress;
      break;
    case qor::abi::kMatrixProgressDenseFactoring:
      message = msg::kDenseFactoringProgress;
      break;
    case qor::abi::kMatrixProgressInverting:
      message = msg::kInvertingProgress;
      break;
    default:
      return 0;
  }
  if (host_time_seconds() - last_progress_note < ProgressCounter::kInterval) return 0;
  host_issue_message(kCatalog, message, static_cast<long long>(done), static_cast<long long>(total));
  last_progress_note = host_time_seconds();
  return 0;
}

void report_iteration_progress(const StepOptions& options, const GroupWork& work) {
  if (options.blup_method != BlupMethod::kNone) {
    if (!work.iter_history_open) return;  // the table is being defined: no row yet
    host_issue_message(kCatalog, msg::kSolverIteration, static_cast<int>(work.solve_counters[0]),
                       work.solver_criterion);
    last_progress_note = host_time_seconds();
    return;
  }
  const ParameterBlock* block = work.parameter_block;
  if (block == nullptr || block->shown_iteration < 0) return;  // set-up, before iteration 0
  const OptimizerState* library = work.bridge.state;
  const bool with_gradient = options.method != FitMethod::kEmReml && !work.dud;  // EM has no gradient
  if (with_gradient && library != nullptr && library->counters != nullptr) {
    host_issue_message(kCatalog, msg::kIterationWithGradient, static_cast<int>(block->shown_iteration),
                       block->objective_value, library->counters->max_abs_gradient);
  } else {
    host_issue_message(kCatalog, msg::kIterationObjective, static_cast<int>(block->shown_iteration),
                       block->objective_value);
  }
  last_progress_note = host_time_seconds();
}
