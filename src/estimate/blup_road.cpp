// The BLUP road of the fit: the covariance parameters are the PARMS values, the equations are
// assembled for them and solved directly (DIRECT) or by the matrix extension's iterative solve
// (IOC, the default), or solved over the data without assembling them (IOD), and the solution
// goes to the BLUP= data set. Runs once per BY group.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "estimate/fit_driver.h"
#include "estimate/parms_grid.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/data_solve.h"
#include "mme/equation_records.h"
#include "mme/mixed_model_equations.h"
#include "state/fit_reports.h"
#include "host/message_names.h"

namespace {
constexpr int kConvergenceText = 5;

// The method's name and its length, as the convergence messages take them.
struct MethodName {
  char text[8] = {};
  int length = 0;
};

MethodName method_name(const StepOptions& options) {
  MethodName m;
  assert(options.blup_method != BlupMethod::kNone);
  const char* name = kBlupMethodNames[static_cast<std::size_t>(code_of(options.blup_method))];
  m.length = host_format_text(m.text, sizeof m.text, "%s", name);
  return m;
}

// Formats a catalog message into the convergence text without its severity prefix.
template <typename... Args>
void set_convergence_text(const GroupWork& work, GroupResults& results, int message, Args... args) {
  char* out = work.text_buffers[kConvergenceText];
  if (out == nullptr || work.text_capacity <= 0) return;
  int length = host_format_message(out, work.text_capacity, kCatalog, message, args...);
  for (const char* prefix : {"NOTE: ", "WARNING: ", "ERROR: "}) {
    const int n = static_cast<int>(std::strlen(prefix));
    if (length > n && std::strncmp(out, prefix, n) == 0) {
      std::memmove(out, out + n, static_cast<std::size_t>(length - n) + 1);
      length -= n;
      break;
    }
  }
  results.convergence_text_length = length;
}

void write_convergence_table(ProcState* state) {
  if (!state->options.noprint && !state->options.nlprint) fit_reports().write_convergence_status_table(state);
}

// The PARMS values checked and loaded into the covariance-parameter vector. 0 or the result.
int load_parms_values(ProcState* state) {
  const ParmsStatement* parms = state->options.parms;
  if (parms == nullptr || (parms->value_count == 0 && parms->data_set == nullptr)) {
    end_step_on_message(msg::kBlupNeedsParms);
  }
  if (parms->data_set == nullptr && parms->parameter_count != state->work.param_count) {
    host_issue_message(kCatalog, msg::kWrongValueCount, static_cast<std::int64_t>(state->work.param_count),
                       static_cast<std::int64_t>(parms->parameter_count));
    end_step(kStatusAfterError);
  }
  return search_parms_grid(state, *state->work.cov_layout, state->options.by_count > 0);
}

std::int32_t solver_callback(void* proc_state, std::int32_t iteration, double criterion) {
  auto* state = static_cast<ProcState*>(proc_state);
  record_solver_iteration(state, iteration, criterion, 0);
  return 0;
}

// How an iterative solve ended, in the road's terms.
enum class IterativeEnd : std::uint8_t { converged, not_converged, failed };

// Runs `solve` (which returns the iteration count, the final criterion and how it ended) with
// the matrix context's iteration callback set, then writes the last iteration's row and closes
// the IterHistory table. The table is defined with its first row, so that a solve that fails
// before its first iteration shows no empty table. The callback cell is cleared when the solve
// returns and also when the step ends inside it (a report that fails unwinds through here),
// so the clean-up never hands the plain routine to the closure release.
template <typename Solve>
IterativeEnd run_with_history(ProcState* state, Solve solve) {
  auto* ctx = state->work.matrix_context;
  struct CallbackCell {
    qor::abi::MatrixContext* ctx;
    ~CallbackCell() {
      if (ctx != nullptr) ctx->iteration_callback = nullptr;
    }
  } cell{ctx};
  if (ctx != nullptr) ctx->iteration_callback = &solver_callback;
  std::int32_t iterations = 0;
  double criterion = 0.0;
  const IterativeEnd end = solve(&iterations, &criterion);
  if (ctx != nullptr) ctx->iteration_callback = nullptr;
  state->work.solve_counters[0] = iterations;
  state->work.solver_criterion = criterion;
  if (iterations > state->work.last_printed_solver_iteration) record_solver_iteration(state, iterations, criterion, 1);
  if (state->work.iter_history_open) {
    if (state->work.output_session != nullptr) fit_reports().end_table(state->work.output_session);
    state->work.iter_history_open = 0;
  }
  return end;
}

std::int32_t iteration_limit(const StepOptions& options, const GroupWork& work) {
  return options.blup_maxiter < 0 ? work.pq + 2 : options.blup_maxiter;
}

// The convergence text of a finished solve and the BLUP= data set (also when the limit came
// first: the solution is the last iterate).
int finish_iterative_solve(ProcState* state, IterativeEnd end, const MethodName& name) {
  if (end == IterativeEnd::not_converged) state->results.convergence_status = 1;
  set_convergence_text(state->work, state->results, end == IterativeEnd::converged ? msg::kBlupConverged : msg::kBlupNotConverged, name.length, name.text, 3,
                       "TOL", state->options.blup_tol);
  return fit_reports().write_solution_data_set(state);
}

// The matrix extension's iterative solve of the assembled equations (IOC).
int solve_assembled_iteratively(ProcState* state, qor::abi::MatrixObject* c, const MethodName& name) {
  c->proc_state = state;
  std::int32_t code = 0;
  const IterativeEnd end = run_with_history(state, [&](std::int32_t* iterations, double* criterion) {
    code = c->methods == nullptr || c->methods->mx_solve_iterative == nullptr
               ? qor::abi::kMatrixMissing
               : c->methods->mx_solve_iterative(c, state->work.rhs, state->results.solution, 1, state->options.blup_tol,
                                                iteration_limit(state->options, state->work), iterations, criterion);
    return code == 0 ? IterativeEnd::converged
                     : code == qor::abi::kMatrixNotConverged ? IterativeEnd::not_converged : IterativeEnd::failed;
  });
  if (end == IterativeEnd::failed) {
    end_step_on_matrix_code(code);
  }
  return finish_iterative_solve(state, end, name);
}

// The conjugate-gradient solve over the data (IOD): C is never assembled. A breakdown is a
// failed solve: convergence status 1, reported, no BLUP= data set for the group, and the
// step status says so while the remaining BY groups are still solved: 1012 without a BY
// statement, 112 with one, so that the other groups' solutions are kept.
int solve_over_data(ProcState* state, const MethodName& name) {
  int code = kPcgConverged;
  const IterativeEnd end = run_with_history(state, [&](std::int32_t* iterations, double* criterion) {
    code = solve_pcg(state, state->options.blup_tol, iteration_limit(state->options, state->work), iterations);
    *criterion = state->work.solver_criterion;
    return code == kPcgConverged ? IterativeEnd::converged
                                 : code == kPcgNotConverged ? IterativeEnd::not_converged : IterativeEnd::failed;
  });
  if (code == kPcgIndefiniteG) {
    // The PARMS values make a G block indefinite, as the direct solve reports it.
    end_step_on_message(msg::kIndefiniteGBlock);
  }
  if (end != IterativeEnd::failed) return finish_iterative_solve(state, end, name);
  state->results.convergence_status = 1;
  set_convergence_text(state->work, state->results, msg::kBlupMethodFailed, name.length, name.text);
  host_issue_message(kCatalog, msg::kBlupMethodFailed, name.length, name.text);
  raise_step_status(state->status, state->options.by_count > 0 ? kStatusGroupFailed : kStatusAfterError);
  return code;
}

}  // namespace

void record_solver_iteration(ProcState* state, std::int32_t iteration, double criterion, int last) {
  if (state->options.noprint || state->options.blup_itprint == 0) return;
  state->work.solve_counters[0] = iteration;
  state->work.solver_criterion = criterion;
  if (!last && iteration % state->options.blup_itprint != 0) return;
  if (!state->work.iter_history_open) {
    fit_reports().write_iteration_history(state);  // defines the table
    if (!state->work.iter_history_open) return;  // not printed (NLPRINT, no table system)
  }
  fit_reports().write_iteration_history(state);
}

int run_blup_road(ProcState* state) {
  state->work.solve_counters[0] = 0;
  state->work.solver_criterion = 0.0;
  if (state->options.lognote) host_issue_message(kCatalog, msg::kBlupSolvingNote);
  const MethodName name = method_name(state->options);
  state->results.convergence_status = 0;
  // pdG: no fit sets a variance component to zero here (the PARMS values are all positive).
  state->results.variances_positive = 1;
  if (state->options.blup_method == BlupMethod::kDirect) {
    set_convergence_text(state->work, state->results, msg::kBlupMethodRan, name.length, name.text);
  } else if (state->options.blup_maxiter == 0) {
    state->results.convergence_status = 1;
    set_convergence_text(state->work, state->results, msg::kBlupMethodRan, name.length, name.text);
    write_convergence_table(state);
    return 0;
  }
  if (state->work.cov_layout != nullptr) {
    set_parameter_bounds(state);
    if (const int r = load_parms_values(state); r != 0) return r;
  }

  int result = 0;
  if (state->options.blup_method == BlupMethod::kIod) {
    result = solve_over_data(state, name);
  } else {
    const bool repeated = state->work.cov_layout != nullptr && state->work.cov_layout->has_repeated;
    if (build_mixed_model_equations(state, repeated ? kBuildRepeated : kBuildForFixedParameters) != 0) {
      // The PARMS values make a G block indefinite: no covariance matrix to solve with.
      end_step_on_message(msg::kIndefiniteGBlock);
    }
    qor::abi::MatrixObject* c = state->work.mme_matrix;
    if (c == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    if (state->options.blup_method == BlupMethod::kDirect) {
      const std::int32_t code = c->methods == nullptr || c->methods->mx_solve == nullptr
                                    ? qor::abi::kMatrixMissing
                                    : c->methods->mx_solve(c, state->work.rhs, state->results.solution, 1);
      if (code != 0) {
        end_step_on_matrix_code(code);
      }
      result = fit_reports().write_solution_data_set(state);
    } else {
      result = solve_assembled_iteratively(state, c, name);
    }
  }
  write_convergence_table(state);
  return result;
}
