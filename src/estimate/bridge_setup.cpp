// load_bridge: loads the optimization library "qorvexbr" on first use in a step and sets up
// the problem of one fit (free starting values, bounds, callbacks, NLOPTIONS, technique).
// Runs once per BY group, after the bounds and the starting values. Also the block allocators.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/module_globals.h"
#include "estimate/bridge.h"
#include "estimate/bridge_neighbours.h"
#include "estimate/parameter_units.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "qor/abi/missing_value.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

constexpr double kDudDifferenceStep = 1.110223024625157e-05;
constexpr double kNewtonLineSearchPrecision = 0.4;

void reset_parameter_block(ParameterBlock* block, bool restart) {
  block->objective_value = missing_value();
  block->previous_objective = missing_value();
  block->shown_iteration = -1;
  block->running = -1;
  block->iteration_offset = 0;
  block->evaluations_since_report = 0;
  block->evaluated_kind = kEvaluatedNothing;
  block->evaluated_code = kEvaluationComplete;
  block->collapsed_evaluations = 0;
  block->first_collapse_iteration = -1;
  if (!restart) {
    block->objective_change = missing_value();
    block->library_iteration = 0;
    block->previous_iteration = -1;
  }
}

// Copies the unheld optimization parameters of the current parameter vector into the free
// values; returns how many.
int gather_free_values(const GroupWork& work, ParameterBlock* block) {
  int k = 0;
  for (int j = 0; j < work.optimized_param_count; ++j) {
    if (is_held(work, j)) continue;
    block->free_values[k++] = work.covparm_work[j];
  }
  return k;
}

// Per free parameter, the scale the optimizer works in: its unit, so that the problem the
// optimizer sees (its steps, differences and bounds) is the same in any units of the
// covariates and weights. The optimizer hands every point back in the parameters' own units.
void set_parameter_scales(const FitContext& fit, ParameterBlock* block, int k) {
  HostAllocator* allocator = fit.work.group_pool != nullptr ? fit.work.group_pool : module_interface()->main_allocator;
  block->parameter_scales = static_cast<double*>(alloc_block(allocator, (k > 0 ? k : 1) * static_cast<int>(sizeof(double))));
  std::vector<double> units(static_cast<std::size_t>(std::max(fit.work.param_count, 0)), 1.0);
  covariance_parameter_units(fit.options, fit.work, fit.results, units);
  int next = 0;
  for (int j = 0; j < fit.work.optimized_param_count && next < k; ++j) {
    if (is_held(fit.work, j)) continue;
    const double unit = static_cast<std::size_t>(j) < units.size() ? units[static_cast<std::size_t>(j)] : 1.0;
    block->parameter_scales[next++] = unit > 0.0 && std::isfinite(unit) ? unit : 1.0;
  }
}

// The links the optimizer keeps between free parameters (estimate/parameter_bounds.h), in
// free-parameter order, and the lower bounds it is given: a linked parameter's is 0, for its
// value plus the weight times its partner's. A link holds only where both are free.
struct LinkedProblem {
  std::int32_t* links = nullptr;
  double* weights = nullptr;
  const double* lower = nullptr;
};

LinkedProblem link_free_parameters(const FitContext& fit, const ParameterBlock* block, int k) {
  const GroupWork& work = fit.work;
  LinkedProblem linked;
  linked.lower = block->lower_bounds;
  if (block->link_partners == nullptr || block->link_weights == nullptr || block->lower_bounds == nullptr || k <= 0) {
    return linked;
  }
  std::vector<std::int32_t> free_index(static_cast<std::size_t>(std::max(work.optimized_param_count, 0)), -1);
  for (int j = 0, next = 0; j < work.optimized_param_count; ++j) {
    if (!is_held(work, j)) free_index[static_cast<std::size_t>(j)] = next++;
  }
  bool any = false;
  std::vector<std::int32_t> links(static_cast<std::size_t>(k), -1);
  for (int j = 0; j < work.optimized_param_count; ++j) {
    const std::int32_t partner = block->link_partners[j];
    if (partner < 0 || partner >= work.optimized_param_count) continue;
    const std::int32_t own = free_index[static_cast<std::size_t>(j)];
    const std::int32_t other = free_index[static_cast<std::size_t>(partner)];
    if (own < 0 || other < 0) continue;
    links[static_cast<std::size_t>(own)] = other;
    any = true;
  }
  if (!any) return linked;
  HostAllocator* allocator = work.group_pool != nullptr ? work.group_pool : module_interface()->main_allocator;
  const int bytes = k * static_cast<int>(sizeof(double));
  linked.links = static_cast<std::int32_t*>(alloc_block(allocator, k * static_cast<int>(sizeof(std::int32_t))));
  linked.weights = static_cast<double*>(alloc_block(allocator, bytes));
  auto* lower = static_cast<double*>(alloc_block(allocator, bytes));
  for (int j = 0; j < work.optimized_param_count; ++j) {
    const std::int32_t own = free_index[static_cast<std::size_t>(j)];
    if (own < 0) continue;
    const bool is_linked = links[static_cast<std::size_t>(own)] >= 0;
    linked.links[own] = links[static_cast<std::size_t>(own)];
    linked.weights[own] = is_linked ? block->link_weights[j] : 0.0;
    lower[own] = is_linked ? 0.0 : block->lower_bounds[own];
  }
  linked.lower = lower;
  return linked;
}

// Room for the point of the latest evaluation (see run_bridge_optimizer), taken afresh for
// each fit from the BY group's pool, which goes with the group.
void allocate_evaluated_point(const GroupWork& work, ParameterBlock* block, int k) {
  HostAllocator* allocator = work.group_pool != nullptr ? work.group_pool : module_interface()->main_allocator;
  block->evaluated_point = static_cast<double*>(alloc_block(allocator, (k > 0 ? k : 1) * static_cast<int>(sizeof(double))));
}

int refuse_load() {
  host_log_line("could not load %s bridge: Your installation of QOR is likely not correct.", kOptimizerLibraryName);
  return kBridgeNotLoaded;
}

// Opens the library and enters it. A missing entry routine, or an entry that leaves the
// session without its method table, problem, callbacks or state, is a failed load too:
// nothing could be run or released through it, so the loaded flag stays clear.
int open_library(GroupWork& work) {
  BridgeSession* session = &work.bridge;
  if (session->library_handle != nullptr) {
    host_log_line("Server is already loaded: you only load once.");
    return refuse_load();
  }
  if (host_load_library(&session->library_handle, kOptimizerLibraryName, 3, 1, 0, 1) != 0 ||
      session->library_handle == nullptr) {
    return refuse_load();
  }
  HostRoutine entry = nullptr;
  if (host_library_entry(session->library_handle, &entry) != 0 || entry == nullptr) return refuse_load();
  std::int64_t scratch = 0;
  if (reinterpret_cast<BridgeEntryRoutine>(entry)(session, &scratch) != 0) return refuse_load();
  if (session->methods == nullptr || session->problem == nullptr || session->callbacks == nullptr ||
      session->state == nullptr || session->output_holder == nullptr) {
    return refuse_load();
  }
  work.bridge_loaded = 1;
  return kBridgeReady;
}

// The scale of the objective that does not depend on the response's units: -2 log L of
// N - rank X independent residuals at their own variance, (N - rank X)(1 + ln 2 pi). The value
// itself moves by (N - rank X) ln s^2 when the response is multiplied by s, so a criterion
// relative to it would stop a fit at different places in different units.
double unit_free_objective_scale(const GroupResults& results) {
  constexpr double kOnePlusLogTwoPi = 2.8378770664093453;
  const double df = static_cast<double>(results.obs_used - results.rank_x);
  return std::max(df, 1.0) * kOnePlusLogTwoPi;
}

// The problem's user pointer stays clear: a run hands the callbacks their context itself
// (BridgeCallbackContext), for as long as it lasts.
void fill_problem(const GroupWork& work, const GroupResults& results, const LinkedProblem& linked,
                  OptimizerProblem* problem, int k) {
  ParameterBlock* block = work.parameter_block;
  problem->objective_scale = unit_free_objective_scale(results);
  problem->free_count = k;
  problem->free_values = block->free_values;
  problem->parameter_scales = block->parameter_scales;
  problem->parameter_links = linked.links;
  problem->parameter_link_weights = linked.weights;
  problem->flags &= ~1u;
  problem->minimize = 1;
  problem->use_callbacks = 1;
  problem->user = nullptr;
  const bool bounded = block->lower_bounds != nullptr && block->upper_bounds != nullptr;
  problem->bounds_present = bounded ? 1 : 0;
  problem->lower_bounds = bounded ? linked.lower : nullptr;
  problem->upper_bounds = bounded ? block->upper_bounds : nullptr;
}

void install_callbacks(const GroupWork& work, FitMethod method) {
  BridgeCallbacks* callbacks = work.bridge.callbacks;
  const bool derivatives = method == FitMethod::kReml && !work.dud;
  callbacks->objective = &evaluate_objective;
  callbacks->objective_gradient = derivatives ? &evaluate_objective_gradient : nullptr;
  callbacks->objective_hessian = derivatives && !work.no_analytic_hessian ? &evaluate_objective_hessian : nullptr;
}

void prepare_output(const StepOptions& options, const GroupWork& work) {
  BridgeOutput* output = work.bridge.output_holder->output;
  if (output == nullptr) return;
  const bool hand_manager = !options.noprint && options.nlprint && work.output_session != nullptr;
  output->table_manager = hand_manager ? work.output_session->manager : nullptr;
  std::memset(output->product_name, 0, sizeof output->product_name);
  std::memcpy(output->product_name, "Stat", 4);
  output->product_name_length = 4;
  std::memset(output->procedure_name, 0, sizeof output->procedure_name);
  std::memcpy(output->procedure_name, "Tovarin", 7);
  output->procedure_name_length = 7;
}

void choose_technique(const StepOptions& options, GroupWork& work, FitMethod method) {
  if (method == FitMethod::kEmReml) {
    work.technique = kTechniqueNotRun;
    return;
  }
  if (work.technique == -1) work.technique = kTechniqueQuasiNewton;
  if (options.noiter) work.technique = kTechniqueNone;
}

}  // namespace

void* alloc_block(HostAllocator* allocator, int n) {
  return allocator->allocate(allocator, static_cast<std::int64_t>(n), kAllocTaggedNeverNull);
}

void* alloc_zeroed_block(HostAllocator* allocator, int n) {
  return allocator->allocate(allocator, static_cast<std::int64_t>(n), kAllocTaggedZeroedNeverNull);
}

int load_bridge(const FitContext& fit, FitMethod method, bool restart) {
  ParameterBlock* block = fit.work.parameter_block;
  reset_parameter_block(block, restart);
  const int k = gather_free_values(fit.work, block);
  block->free_count = k;
  allocate_evaluated_point(fit.work, block, k);
  set_parameter_scales(fit, block, k);

  // The EM iterations evaluate the likelihood themselves: no library, no problem.
  if (method == FitMethod::kEmReml) {
    choose_technique(fit.options, fit.work, method);
    return k > 0 ? kBridgeReady : kBridgeNoFreeParameter;
  }

  BridgeSession* session = &fit.work.bridge;
  if (fit.work.bridge_loaded) {
    if (restart) {
      session->methods->restart(session, k);
    } else {
      session->methods->new_problem(session, k);
      session->callbacks->objective_gradient = nullptr;
      session->callbacks->objective_hessian = nullptr;
    }
  } else {
    if (open_library(fit.work) != kBridgeReady) return kBridgeNotLoaded;
  }

  choose_technique(fit.options, fit.work, method);
  if (k <= 0) return kBridgeNoFreeParameter;

  OptimizerProblem* problem = session->problem;
  if (fit.work.dud) problem->finite_difference_step = kDudDifferenceStep;
  fill_problem(fit.work, fit.results, link_free_parameters(fit, block, k), problem, k);
  install_callbacks(fit.work, method);

  if (const void* node = bridge_neighbours().nloptions_node(fit.options)) {
    if (session->methods->apply_options(session, problem, node) != 0) return kBridgeNotLoaded;
  }

  if (fit.work.technique == kTechniqueNewtonRaphson && has_missing_exponent(problem->line_search_precision)) {
    problem->line_search_precision = kNewtonLineSearchPrecision;
  }
  problem->technique = fit.work.technique;
  if (session->methods->set_technique(session, fit.work.technique) != 0) return kBridgeTechniqueRefused;

  prepare_output(fit.options, fit.work);
  // Installed under NOPRINT, NLPRINT and NOITPRINT too: the report keeps the iteration
  // counters that the convergence text names; it writes no history row then.
  session->iteration_report = &report_optimizer_iteration;
  return kBridgeReady;
}
