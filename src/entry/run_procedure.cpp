// The procedure main: one procedure step. Owns the procedure state in its frame, reads the
// statements, runs the BY-group loop through the neighbouring subsystems and hands the step
// status to the host. The clean-up runs here, before the final status call, and the state is
// unlinked from the procedure context before this frame goes away, however the step ends.
#include <cstring>
#include <new>
#include <system_error>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "host/message_names.h"
#include "state/proc_state.h"

namespace {

// How a BY group ended: skipped for want of data (its set-up found no usable observation, or
// its data pass fewer than two), or otherwise: fitted, stopped where the statements asked,
// or failed with a status of the failure's own.
enum class GroupEnd { kFitted, kSkipped };

// The work of one BY group (steps 8 to 16 of the loop); returns when the group is done.
GroupEnd run_by_group(ProcState* state, const ProcedureNeighbours& n) {
  const StepOptions& options = state->options;
  GroupWork& work = state->work;
  const GroupResults& results = state->results;
  const bool output_requested = options.output_request != nullptr;
  auto write_output = [&](int fitted) { n.write_output_data_set(options, work, results, state->status, fitted); };
  auto skip_group = [&] {
    if (output_requested) write_output(0);
    return GroupEnd::kSkipped;
  };

  if (n.setup_by_group(options, work, state->results, state->status) == SetupResult::kSkipGroup) return skip_group();

  if (!options.noprint) {
    if (!options.noinfo) n.write_model_info_table(options, work);
    n.write_class_levels_table(options, work);
    if (options.has_constructed_effects) {
      TableManager* manager = work.output_session != nullptr ? static_cast<TableManager*>(work.output_session->manager) : nullptr;
      n.write_constructed_effect_tables(manager, n.fixed_design(work));
    }
  }
  if (options.performance != nullptr && options.performance->levelize_only) return GroupEnd::kFitted;

  if (n.run_data_pass(options, work, state->results) == PassResult::kSkipGroup) {
    skip_group();  // a utility file could not be written: that error is the group's end
    return GroupEnd::kFitted;
  }
  if (!options.noprint && !options.noinfo) n.write_nobs_table(options, work, results);

  if (results.obs_used < 2) {
    host_issue_message(kCatalog, results.obs_used == 0 ? msg::kNoUsableObservations : msg::kOneUsableObservation);
    if (results.obs_read > 0) write_output(0);
    return GroupEnd::kSkipped;
  }

  if (!options.noprint) {
    if (!options.noinfo) n.write_dimensions_table(options, work);
    if (options.print_options != nullptr && options.print_options->simple) {
      n.write_simple_statistics_table(options, work, results);
    }
  }
  if (options.nofit) return GroupEnd::kFitted;

  n.alloc_inference_work(options, work);
  const FitOutcome fit = n.fit_model(state);
  if (fit == FitOutcome::kSkipGroup) {
    skip_group();
    return GroupEnd::kFitted;
  }
  if (fit == FitOutcome::kDone && !options.noprint && !options.blup) n.write_results_tables(options, work, state->results, state->status);
  // A fit that ended without reportable results (it did not converge, or its residual variance
  // came out missing) has said so in a WARNING; its rows carry the statistics of the last point
  // it reached.
  if (output_requested) write_output(1);
  return GroupEnd::kFitted;
}

// A thread that cannot start for want of memory or processes throws one of these.
bool is_resource_shortage(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

// Keeps the state reachable by the clean-up only while this frame lives. Any exception that
// leaves the step before the clean-up has run (one the host did not raise) gets the clean-up
// here, on a live state; the host's later call then finds nothing.
class StateLink {
 public:
  StateLink(HostProcedureContext* context, ProcState* state) : context_(context) { context_->proc_state = state; }
  StateLink(const StateLink&) = delete;
  StateLink& operator=(const StateLink&) = delete;
  ~StateLink() {
    try {
      end_step_cleanup(nullptr, nullptr, nullptr, nullptr);
    } catch (...) {
      // A release that ends the step has raised its status with the host already.
    }
    context_->proc_state = nullptr;
  }

 private:
  HostProcedureContext* context_;
};

void run_step(ProcState& state, const ProcedureNeighbours& n) {
  state.status.value = 0;
  double start_time = host_time_seconds();

  n.create_parse_context();
  init_proc_state(&state);
  n.parse_statements(state.options, state.work, state.status);

  if (state.options.noinfo && state.options.nofit) hand_over_step_status(0);

  // A step that fitted no BY group for want of data fails, whatever the want (no row, no
  // usable observation, one): every skipped group has said why, and a data set without a
  // row gets the same note.
  bool any_group = false, any_fitted = false;
  while (host_next_by_group(state.options.input_data_set) != 0) {
    any_group = true;
    if (run_by_group(&state, n) == GroupEnd::kFitted) any_fitted = true;
  }
  if (!any_group) host_issue_message(kCatalog, msg::kNoUsableObservations);
  if (!any_fitted) raise_step_status(state.status, kStatusNoData);

  if (state.options.performance != nullptr) {
    state.work.phase_times.total = host_time_seconds() - start_time;
    n.write_timing_table(state.options, state.work);
  }
}

}  // namespace

int run_procedure() {
  ProcState state;
  std::memset(&state, 0, sizeof state);
  const ProcedureNeighbours& n = procedure_neighbours();

  host_register_cleanup(&end_step_cleanup);
  StateLink link(host_procedure_context(), &state);
  try {
    run_step(state, n);
  } catch (const std::bad_alloc&) {
    // Memory refused to C++ allocation here or in a library: ended like a refusal of the
    // host's allocator, with its one message, while the state is still alive for the clean-up.
    end_step(kOutOfMemory);
  } catch (const std::system_error& e) {
    if (is_resource_shortage(e)) end_step(kOutOfMemory);
    throw;
  }

  // The clean-up runs before the final status call (it runs once).
  end_step_cleanup(nullptr, nullptr, nullptr, nullptr);
  return hand_over_step_status(state.status.value);
}
