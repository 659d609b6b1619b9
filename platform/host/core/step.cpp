// One procedure step and the step status: host_set_step_status returns for 0 and otherwise
// runs the clean-up and ends the step by throwing HostStepEnd, which only host_run_step
// catches. The step status is the highest value raised; the clean-up runs exactly once.
// On a worker thread the end of the step only unwinds the worker: its status waits for the
// worker to ask for it (attribute query 33) and carry it to the step's thread, which ends
// the step; the clean-up never runs on a worker.
#include <new>
#include <system_error>

#include "runtime_internal.h"

namespace {

thread_local std::uint32_t t_end_status = 0;  // the calling worker's end of the step

// Raises the step status to `status`; a negative code that ends the step (a failed table or
// file operation's own status) is kept while no positive status was raised.
void raise_step_status(HostRuntime* rt, int status) {
  if (status > rt->step_status || (status < 0 && rt->step_status == 0)) rt->step_status = status;
}

void begin_step(HostRuntime* rt, const HostStep& step) {
  rt->step = &step;
  rt->step_thread = std::this_thread::get_id();
  rt->step_status = 0;
  rt->step_error_issued = false;
  rt->uncarried_end_status = 0;
  rt->step_data_set.clear();
  rt->step_statements.clear();
  rt->step_started = std::chrono::steady_clock::now();
  rt->cleanups.clear();
  rt->cleanups_ran = false;
  rt->procedure = HostProcedureContext{};
  rt->placeholder_groups = 0;
  reset_memory_reports(*rt);
  create_step_allocators(rt);
}

// A step that wrote an ERROR line has failed, whatever status it ended with: status 0 becomes
// the status after a reported error (before the end routines, which then keep none of the
// step's output data sets, and again after them, for an error of their own).
void fail_step_after_error(HostRuntime* rt) {
  if (rt->step_status == 0 && rt->step_error_issued.load(std::memory_order_relaxed)) rt->step_status = kStatusAfterError;
}

void end_step(HostRuntime* rt) {
  run_step_cleanups(rt);
  join_host_threads();
  if (const int uncarried = rt->uncarried_end_status.exchange(0); uncarried != 0) raise_step_status(rt, uncarried);
  fail_step_after_error(rt);
  for (auto& routine : rt->step_end_routines) {
    try {
      routine(rt);
    } catch (const HostStepEnd& end) {
      if (end.status > rt->step_status) rt->step_status = end.status;
    } catch (const std::bad_alloc&) {
      report_out_of_memory(*rt);
      raise_step_status(rt, kStatusOutOfMemory);
    }
  }
  fail_step_after_error(rt);
  rt->procedure = HostProcedureContext{};
  report_live_closures(rt);
  release_utility_files(rt, false);
  release_step_memory(rt);
  if (rt->step_status > rt->worst_status) rt->worst_status = rt->step_status;
  rt->step = nullptr;
}

int32_t set_step_status(int32_t status, int32_t) {
  if (status == 0) return 0;
  host_end_step(status);
  return status;
}

void register_cleanup(HostCleanupRoutine routine) {
  HostRuntime& rt = host_runtime();
  if (routine != nullptr) rt.cleanups.push_back(routine);
}

}  // namespace

void run_step_cleanups(HostRuntime* rt) {
  if (rt->cleanups_ran) return;
  rt->cleanups_ran = true;
  // Later registrations run first, as resources are released in reverse order.
  for (auto it = rt->cleanups.rbegin(); it != rt->cleanups.rend(); ++it) {
    try {
      (*it)(nullptr, nullptr, nullptr, nullptr);
    } catch (const HostStepEnd& end) {
      raise_step_status(rt, end.status);
    }
  }
}

void note_uncarried_step_end(int status) {
  HostRuntime* rt = host_current_runtime();
  if (rt == nullptr) return;
  int seen = rt->uncarried_end_status.load();
  while (status > seen && !rt->uncarried_end_status.compare_exchange_weak(seen, status)) {
  }
}

std::uint32_t take_thread_end_status() {
  const std::uint32_t status = t_end_status;
  t_end_status = 0;
  return status;
}

void host_end_step(int status) {
  if (status == 0) return;
  HostRuntime& rt = host_runtime();
  if (status == kStatusOutOfMemory) report_out_of_memory(rt);
  if (std::this_thread::get_id() != rt.step_thread) {
    t_end_status = static_cast<std::uint32_t>(status);
    throw HostStepEnd{status};
  }
  raise_step_status(&rt, status);
  if (rt.step == nullptr) throw HostStepEnd{status};
  run_step_cleanups(&rt);
  throw HostStepEnd{status};
}

static void end_step_out_of_memory(HostRuntime* rt, StepResult& result) {
  report_out_of_memory(*rt);
  result.ended_by_host = true;
  raise_step_status(rt, kStatusOutOfMemory);
}

StepResult host_run_step(HostRuntime* rt, const HostStep& step, ProcedureMain main) {
  StepResult result{0, false};
  begin_step(rt, step);
  try {
    main();
  } catch (const HostStepEnd& end) {
    result.ended_by_host = true;
    raise_step_status(rt, end.status);
  } catch (const std::bad_alloc&) {
    // Memory refused outside the host's allocator (C++ allocation in the module or a library):
    // the same message and status as a refusal of the host's own.
    end_step_out_of_memory(rt, result);
  } catch (const std::system_error& e) {
    // A thread that cannot start for want of memory or processes.
    if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory) {
      end_step_out_of_memory(rt, result);
    } else {
      issue_host_message(*rt, 1, 9, e.what());
      result.ended_by_host = true;
      if (rt->step_status < kStatusAfterError) rt->step_status = kStatusAfterError;
    }
  } catch (const std::exception& e) {
    issue_host_message(*rt, 1, 9, e.what());
    result.ended_by_host = true;
    if (rt->step_status < kStatusAfterError) rt->step_status = kStatusAfterError;
  }
  end_step(rt);
  result.status = rt->step_status;
  result.statements_read = static_cast<int>(rt->step_statements.size());
  return result;
}

void install_status_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_set_step_status>(rt, &set_step_status);
  host_register_op<op::host_register_cleanup>(rt, &register_cleanup);
}
