// The module side of the optimizer bridge: loading the optimization library and setting up a
// problem per fit, the objective callbacks it calls, the optimizer run with its iteration
// reports, and the convergence status the run leaves in the group's results.
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"
#include "qor/abi/optimizer_bridge.h"
#include "mme/g_block_state.h"
#include "state/fit_context.h"
#include "state/step_kinds.h"

// The optimization library load_bridge opens from the runner's lib folder (lib<name>.so).
inline constexpr char kOptimizerLibraryName[] = "qorvexbr";

// Results of load_bridge.
enum LoadBridgeResult : int {
  kBridgeReady = 0,
  kBridgeNotLoaded = 1,         // the library failed to load (the loaded flag stays clear), or
                                // refused the NLOPTIONS statement
  kBridgeNoFreeParameter = 2,
  kBridgeTechniqueRefused = 6,
};

// Callback codes (0 a good evaluation; every other code is a failed one).
enum CallbackCode : int {
  kEvaluationComplete = 0,
  kEvaluationOutOfBounds = 5,       // outside the bounds, not finite, or a VC variance <= 0
  kEvaluationInvalidPoint = kRejectedPoint,  // invalid CS, UN or CHOL block, or a non-finite objective
  kEvaluationResidualCollapsed = -32,
  kEvaluationGradientFailed = 12,
  kEvaluationHessianFailed = 13,
};

// Which callback made an evaluation, in order of richness.
enum EvaluationKind : std::int32_t {
  kEvaluatedNothing = 0,
  kEvaluatedObjective = 1,
  kEvaluatedGradient = 2,
  kEvaluatedHessian = 3,
};

// Objective values the callbacks report with a failure code.
inline constexpr double kInvalidPointObjective = 1.7976931348623157e308;
inline constexpr double kDerivativeFailureObjective = 1.3407807929942596e154;

// Loads the library on first use and sets up the problem of one fit. METHOD=EMREML only
// gathers the free values: its iterations do not need the library. Returns a LoadBridgeResult.
int load_bridge(const FitContext& fit, FitMethod method, bool restart);

// Blocks of n bytes from an allocator that never returns without memory, and zero-filled.
void* alloc_block(HostAllocator* allocator, int n);
void* alloc_zeroed_block(HostAllocator* allocator, int n);

// The context of the callbacks and of the iteration report, which the library hands back through
// the problem's user pointer (and the current point's): while one of these lives, both point to
// its copy of `fit`; when it ends (also when the step ends inside a run) they take back what
// they held before, so no callback reaches records of a fit that has returned. It reads the
// session's slots when it ends, never copies of them: when the step ends inside a run, the
// clean-up has released the library (and emptied the slots) before the unwinding reaches it.
class BridgeCallbackContext {
 public:
  explicit BridgeCallbackContext(const FitContext& fit);
  ~BridgeCallbackContext();
  BridgeCallbackContext(const BridgeCallbackContext&) = delete;
  BridgeCallbackContext& operator=(const BridgeCallbackContext&) = delete;

 private:
  FitContext fit_;
  void* problem_user_ = nullptr;
  void* point_user_ = nullptr;
};

// The three callbacks the library calls for a trial point in the problem's free values; they
// work on the FitContext of the BridgeCallbackContext that lives.
int evaluate_objective(BridgeSession* session);
int evaluate_objective_gradient(BridgeSession* session);
int evaluate_objective_hessian(BridgeSession* session);

// Runs the optimizer set up by load_bridge with METHOD=REML, leaves the state of the
// returned solution and composes the convergence status. Returns 0, kFitOptimizerFailed or
// kFitResidualMissing (fit_driver.h).
int run_bridge_optimizer(const FitContext& fit);

// The per-iteration report the library calls (installed for every REML problem; it writes
// a history row unless NOPRINT, NLPRINT or NOITPRINT). Returns 0.
int report_optimizer_iteration(BridgeSession* session);

// Turns the library's return code into the convergence status, text and length of the fit's
// results and work. Returns 0 (status 0 or 3), kFitOptimizerFailed (status 1) or
// kFitResidualMissing (status 2).
int compose_convergence_status(const FitContext& fit, int run_code);
