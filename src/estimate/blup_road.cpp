// The BLUP road of the fit: the covariance parameters are the PARMS values, the equations are
// assembled for them and solved directly (DIRECT) or by the matrix extension's iterative solve
// (IOC, the default), or solved over the data without assembling them (IOD), and the solution
// goes to the BLUP= data set. Runs once per BY group.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "estimate/fit_driver.h"
#include "estimate/parms_grid.h"
#include "estimate/residual_profiling.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/data_solve.h"
#include "mme/equation_records.h"
#include "mme/mixed_model_equations.h"
#include "mme/response_shift.h"
#include "state/fit_reports.h"
#include "host/message_names.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"
#include "state/label_slots.h"

namespace {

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

void write_convergence_table(const FitContext& fit) {
  if (!fit.options.noprint && !fit.options.nlprint) fit_reports().write_convergence_status_table(fit);
}

// The PARMS values checked and loaded into the covariance-parameter vector. 0 or the result.
int load_parms_values(const FitContext& fit) {
  const ParmsStatement* parms = fit.options.parms;
  if (parms == nullptr || (parms->value_count == 0 && parms->data_set == nullptr)) {
    end_step_on_message(msg::kBlupNeedsParms);
  }
  if (parms->data_set == nullptr && parms->parameter_count != fit.work.param_count) {
    host_issue_message(kCatalog, msg::kWrongValueCount, static_cast<std::int64_t>(fit.work.param_count),
                       static_cast<std::int64_t>(parms->parameter_count));
    end_step(kStatusAfterError);
  }
  return search_parms_grid(fit, *fit.work.cov_layout, fit.options.by_count > 0);
}

// The matrix extension's iteration callback: `context` is the FitContext of the running solve.
std::int32_t solver_callback(void* context, std::int32_t iteration, double criterion) {
  record_solver_iteration(*static_cast<const FitContext*>(context), iteration, criterion, 0);
  return 0;
}

// How an iterative solve ended, in the road's terms.
enum class IterativeEnd : std::uint8_t { converged, not_converged, failed };

// Runs `solve` (which returns the iteration count, the final criterion and how it ended) with
// the matrix context's iteration callback set, then writes the last iteration's row and closes
// the IterHistory table. The table is defined with its first row, so that a solve that fails
// before its first iteration shows no empty table. The callback cell is cleared when the solve
// returns and also when the step ends inside it (a report that fails unwinds through here),
// so the clean-up never hands the plain routine to the closure release. When the step ends,
// the host's clean-up has released the context before the unwinding reaches the cell: the
// cell reads the group's context slot (which the release empties), never a copy of it.
template <typename Solve>
IterativeEnd run_with_history(const FitContext& fit, Solve solve) {
  auto* ctx = fit.work.matrix_context;
  struct CallbackCell {
    qor::abi::MatrixContext* const& slot;
    ~CallbackCell() {
      if (slot != nullptr) slot->iteration_callback = nullptr;
    }
  } cell{fit.work.matrix_context};
  if (ctx != nullptr) ctx->iteration_callback = &solver_callback;
  std::int32_t iterations = 0;
  double criterion = 0.0;
  const IterativeEnd end = solve(&iterations, &criterion);
  if (ctx != nullptr) ctx->iteration_callback = nullptr;
  fit.work.solve_counters[0] = iterations;
  fit.work.solver_criterion = criterion;
  if (iterations > fit.work.last_printed_solver_iteration) record_solver_iteration(fit, iterations, criterion, 1);
  if (fit.work.iter_history_open) {
    if (fit.work.output_session != nullptr) fit_reports().end_table(fit.work.output_session);
    fit.work.iter_history_open = 0;
  }
  return end;
}

std::int32_t iteration_limit(const StepOptions& options, const GroupWork& work) {
  return options.blup_maxiter < 0 ? work.pq + 2 : options.blup_maxiter;
}

// The convergence text of a finished solve and the BLUP= data set (also when the limit came
// first: the solution is the last iterate).
int finish_iterative_solve(const FitContext& fit, IterativeEnd end, const MethodName& name) {
  if (end == IterativeEnd::not_converged) fit.results.convergence_status = 1;
  set_convergence_text(fit.work, fit.results, end == IterativeEnd::converged ? msg::kBlupConverged : msg::kBlupNotConverged, name.length, name.text, 3,
                       "TOL", fit.options.blup_tol);
  return fit_reports().write_solution_data_set(fit);
}

// The matrix extension's iterative solve of the assembled equations (IOC).
int solve_assembled_iteratively(const FitContext& fit, qor::abi::MatrixObject* c, const MethodName& name) {
  // The callback's context lives for this solve only (the equations keep no context beyond it).
  FitContext context = fit;
  c->proc_state = &context;
  std::int32_t code = 0;
  const IterativeEnd end = run_with_history(fit, [&](std::int32_t* iterations, double* criterion) {
    code = c->methods == nullptr || c->methods->mx_solve_iterative == nullptr
               ? qor::abi::kMatrixMissing
               : c->methods->mx_solve_iterative(c, solve_rhs(fit.work), fit.results.solution, 1, fit.options.blup_tol,
                                                iteration_limit(fit.options, fit.work), iterations, criterion);
    return code == 0 ? IterativeEnd::converged
                     : code == qor::abi::kMatrixNotConverged ? IterativeEnd::not_converged : IterativeEnd::failed;
  });
  c->proc_state = nullptr;
  if (end == IterativeEnd::failed) {
    end_step_on_matrix_code(code);
  }
  restore_response_shift(fit.work, fit.results);
  take_back_response_shift(fit.work, fit.results);
  return finish_iterative_solve(fit, end, name);
}

// The conjugate-gradient solve over the data (IOD): C is never assembled. A breakdown is a
// failed solve: convergence status 1, reported, no BLUP= data set for the group, and the
// step status says so while the remaining BY groups are still solved: 1012 without a BY
// statement, 112 with one, so that the other groups' solutions are kept.
int solve_over_data(const FitContext& fit, StepStatus& status, const MethodName& name) {
  int code = kPcgConverged;
  const IterativeEnd end = run_with_history(fit, [&](std::int32_t* iterations, double* criterion) {
    code = solve_pcg(fit, fit.options.blup_tol, iteration_limit(fit.options, fit.work), iterations);
    *criterion = fit.work.solver_criterion;
    return code == kPcgConverged ? IterativeEnd::converged
                                 : code == kPcgNotConverged ? IterativeEnd::not_converged : IterativeEnd::failed;
  });
  if (code == kPcgIndefiniteG) {
    // The PARMS values make a G block indefinite, as the direct solve reports it.
    end_step_on_message(msg::kIndefiniteGBlock);
  }
  if (end != IterativeEnd::failed) return finish_iterative_solve(fit, end, name);
  fit.results.convergence_status = 1;
  set_convergence_text(fit.work, fit.results, msg::kBlupMethodFailed, name.length, name.text);
  host_issue_message(kCatalog, msg::kBlupMethodFailed, name.length, name.text);
  raise_step_status(status, fit.options.by_count > 0 ? kStatusGroupFailed : kStatusAfterError);
  return code;
}

}  // namespace

void record_solver_iteration(const FitContext& fit, std::int32_t iteration, double criterion, int last) {
  if (fit.options.noprint || fit.options.blup_itprint == 0) return;
  fit.work.solve_counters[0] = iteration;
  fit.work.solver_criterion = criterion;
  if (!last && iteration % fit.options.blup_itprint != 0) return;
  if (!fit.work.iter_history_open) {
    fit_reports().write_iteration_history(fit);  // defines the table
    if (!fit.work.iter_history_open) return;  // not printed (NLPRINT, no table system)
  }
  fit_reports().write_iteration_history(fit);
}

int run_blup_road(const FitContext& fit, StepStatus& status) {
  fit.work.solve_counters[0] = 0;
  fit.work.solver_criterion = 0.0;
  if (fit.options.lognote) host_issue_message(kCatalog, msg::kBlupSolvingNote);
  const MethodName name = method_name(fit.options);
  fit.results.convergence_status = 0;
  // pdG: no fit sets a variance component to zero here; the PARMS values, once read, may
  // still form a singular block.
  fit.results.variances_positive = 1;
  fit.results.g_positive_definite = 1;
  if (fit.options.blup_method == BlupMethod::kDirect) {
    set_convergence_text(fit.work, fit.results, msg::kBlupMethodRan, name.length, name.text);
  } else if (fit.options.blup_maxiter == 0) {
    fit.results.convergence_status = 1;
    set_convergence_text(fit.work, fit.results, msg::kBlupMethodRan, name.length, name.text);
    write_convergence_table(fit);
    return 0;
  }
  if (fit.work.cov_layout != nullptr) {
    set_parameter_bounds(fit);
    if (const int r = load_parms_values(fit); r != 0) return r;
    note_g_definiteness(fit);
  }

  int result = 0;
  if (fit.options.blup_method == BlupMethod::kIod) {
    result = solve_over_data(fit, status, name);
  } else {
    const bool repeated = fit.work.cov_layout != nullptr && fit.work.cov_layout->has_repeated;
    if (build_mixed_model_equations(fit, repeated ? kBuildRepeated : kBuildForFixedParameters) != 0) {
      // The PARMS values make a G block indefinite: no covariance matrix to solve with.
      end_step_on_message(msg::kIndefiniteGBlock);
    }
    qor::abi::MatrixObject* c = fit.work.mme_matrix;
    if (c == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    if (fit.options.blup_method == BlupMethod::kDirect) {
      follow_shift_aliasing(fit.work, c);
      const std::int32_t code = c->methods == nullptr || c->methods->mx_solve == nullptr
                                    ? qor::abi::kMatrixMissing
                                    : c->methods->mx_solve(c, solve_rhs(fit.work), fit.results.solution, 1);
      if (code != 0) {
        end_step_on_matrix_code(code);
      }
      restore_response_shift(fit.work, fit.results);
      take_back_response_shift(fit.work, fit.results);
      result = fit_reports().write_solution_data_set(fit);
    } else {
      result = solve_assembled_iteratively(fit, c, name);
    }
  }
  write_convergence_table(fit);
  return result;
}
