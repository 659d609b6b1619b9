// The library's entry routine and its method table: release, run, new problem, apply options,
// set technique and restart. The entry creates the context that owns every shared record and
// provides the first problem; the module asks for a fresh one for each later fit.
#include <cmath>
#include <cstring>
#include <new>

#include "bridge_log.h"
#include "library_context.h"
#include "nloptions_reader.h"
#include "run_driver.h"

namespace {

// Results of set_bridge_technique. Both refusals return before the problem is written, so the
// technique chosen earlier stays in force.
enum SetTechniqueCode : int {
  kTechniqueAccepted = 0,
  kTechniqueUnknown = 1,        // not a technique of this library
  kTechniqueUpdateMismatch = 2, // UPDATE= names a formula of another technique family
};

// Overwrites the problem record in place, so pointers to it stay valid, and drops the options and
// results of the previous fit. Options and technique therefore have to be set after this call, not
// before. A negative free_count is stored as given, but the arrays are sized as for 0.
void reset_problem(LibraryContext& context, int free_count) {
  OptimizerProblem& problem = context.problem;
  problem = OptimizerProblem{};
  problem.technique = kTechniqueQuasiNewton;
  problem.free_count = free_count;
  problem.minimize = 1;
  problem.use_callbacks = 1;
  // NaN compares unequal to every number, so this start value cannot be confused with a precision
  // that was really given.
  problem.line_search_precision = std::numeric_limits<double>::quiet_NaN();
  context.options = OptionChoices{};
  size_derivative_arrays(context, free_count > 0 ? free_count : 0);
  clear_run_output(context.output);
  context.no_iterations_word = 0;
}

// The pointers cleared here lead into the context, the method table included, so the context is
// fetched first and deleted last. The session itself belongs to the caller and is not freed.
void release_bridge(BridgeSession* session) {
  LibraryContext* context = context_of(session);
  session->callbacks = nullptr;
  session->library_context = nullptr;
  session->output_holder = nullptr;
  session->problem = nullptr;
  session->state = nullptr;
  session->methods = nullptr;
  delete context;
}

int run_bridge(BridgeSession* session) { return run_problem(session, *context_of(session)); }

// There is one problem record per context: a new problem replaces the former one at the same
// address.
void new_bridge_problem(BridgeSession* session, int free_count) {
  LibraryContext& context = *context_of(session);
  reset_problem(context, free_count);
  session->problem = &context.problem;
}

int apply_bridge_options(BridgeSession* session, OptimizerProblem* problem, const void* node) {
  LibraryContext& context = *context_of(session);
  // Options are read only into the context's own record; with any other pointer the call returns
  // before reading the node.
  if (problem != &context.problem) return kOptionsWrongProblem;
  return read_nloptions(node, context.options, context.problem);
}

// The option values as a program writes them, for messages.
const char* technique_name(int technique) {
  switch (technique) {
    case kTechniqueNone: return "NONE";
    case kTechniqueTrustRegion: return "TRUREG";
    case kTechniqueNewtonRaphson: return "NEWRAP";
    case kTechniqueNewtonRidge: return "NRRIDG";
    case kTechniqueDoubleDogleg: return "DBLDOG";
    case kTechniqueQuasiNewton: return "QUANEW";
    case kTechniqueConjugateGradient: return "CONGRA";
    case kTechniqueNelderMead: return "NMSIMP";
    default: return "?";
  }
}

const char* update_name(int update) {
  switch (update) {
    case kUpdateDualBfgs: return "DBFGS";
    case kUpdateDualDfp: return "DDFP";
    case kUpdateBfgs: return "BFGS";
    case kUpdateDfp: return "DFP";
    case kUpdatePowellBeale: return "PB";
    case kUpdateFletcherReeves: return "FR";
    case kUpdatePolakRibiere: return "PR";
    case kUpdateConjugateDescent: return "CD";
    default: return "?";
  }
}

// Checks the technique against the UPDATE= value held at this moment, so options applied later are
// not checked here. kTechniqueNotRun skips both refusals.
int set_bridge_technique(BridgeSession* session, int technique) {
  LibraryContext& context = *context_of(session);
  if (!is_library_technique(technique) && technique != kTechniqueNotRun) {
    write_note(NoteSeverity::Error, "Technique code %d is not a technique of this optimizer.", technique);
    return kTechniqueUnknown;
  }
  if (technique != kTechniqueNotRun && !update_fits_technique(context.options.update, technique)) {
    write_note(NoteSeverity::Error, "UPDATE=%s does not go with TECHNIQUE=%s.", update_name(context.options.update),
               technique_name(technique));
    return kTechniqueUpdateMismatch;
  }
  // An update formula that the technique ignores earns a note only; the technique is still
  // accepted.
  if (context.options.update != 0 && technique != kTechniqueQuasiNewton &&
      technique != kTechniqueDoubleDogleg && technique != kTechniqueConjugateGradient &&
      technique != kTechniqueNotRun)
    write_note(NoteSeverity::Note, "UPDATE=%s has no effect with TECHNIQUE=%s.", update_name(context.options.update),
               technique_name(technique));
  context.problem.technique = technique;
  return kTechniqueAccepted;
}

// Unlike a new problem, a restart keeps the technique, the options and the other problem settings;
// only the free count, the derivative arrays and the run output start afresh.
void restart_bridge(BridgeSession* session, int free_count) {
  LibraryContext& context = *context_of(session);
  context.problem.free_count = free_count;
  size_derivative_arrays(context, free_count > 0 ? free_count : 0);
  clear_run_output(context.output);
  context.no_iterations_word = 0;
}

}  // namespace

// Zeroes both arrays, the Hessian as one packed triangle: 3 parameters give 3 gradient and 6
// Hessian elements. With none, each array still has one element, so its pointer is not null.
void size_derivative_arrays(LibraryContext& context, int free_count) {
  const std::size_t n = static_cast<std::size_t>(free_count);
  context.gradient_storage.assign(n > 0 ? n : 1, 0.0);
  context.hessian_storage.assign(n > 0 ? n * (n + 1) / 2 : 1, 0.0);
  // assign may move the storage, so these pointers are refreshed after every resize; copies taken
  // earlier may dangle.
  context.point.gradient = context.gradient_storage.data();
  context.hessian.packed = context.hessian_storage.data();
}

// Drops the pointers without freeing what they led to.
void clear_run_output(BridgeOutput& output) {
  output.bound_list = nullptr;
  output.bound_list_count = 0;
  output.criterion_name = nullptr;
  output.failure_text = nullptr;
  output.failure_text_length = 0;
  std::memset(output.failure_text_storage, 0, sizeof output.failure_text_storage);
}

void set_failure_text(BridgeOutput& output, const char* text) {
  // Copies at most one byte less than the storage holds, so the zero that clear_run_output left in
  // the last byte ends a text that is cut. The length below is that of the cut text.
  std::strncpy(output.failure_text_storage, text, sizeof output.failure_text_storage - 1);
  output.failure_text = output.failure_text_storage;
  output.failure_text_length = static_cast<std::int32_t>(std::strlen(output.failure_text_storage));
}

// Returns 1 for a null session and 2 when the context cannot be allocated, in both cases before
// writing to the session; 0 means success.
extern "C" __attribute__((visibility("default"))) int bridge_entry(BridgeSession* session, void* scratch) {
  if (session == nullptr) return 1;
  auto* context = new (std::nothrow) LibraryContext();
  if (context == nullptr) return 2;
  context->methods = BridgeMethods{release_bridge, run_bridge, new_bridge_problem,
                                   apply_bridge_options, set_bridge_technique, restart_bridge};
  // These records point at one another inside the context, so it must stay at one address and not
  // be copied or moved.
  context->output_holder.output = &context->output;
  context->state.point = &context->point;
  context->state.no_iterations_word = &context->no_iterations_word;
  context->state.criterion = &context->criterion;
  context->state.counters = &context->counters;
  context->state.hessian = &context->hessian;
  context->counters.objective_slot = &context->objective_slot;
  // Runs before the session receives its pointers, so the caller finds a problem with defaults and
  // valid derivative arrays even before asking for a new one.
  reset_problem(*context, 0);
  session->library_context = context;
  session->callbacks = &context->callbacks;
  session->output_holder = &context->output_holder;
  session->problem = &context->problem;
  session->state = &context->state;
  session->methods = &context->methods;
  // Scratch is optional, and only its first four bytes are cleared.
  if (scratch != nullptr) std::memset(scratch, 0, sizeof(std::int32_t));
  return 0;
}
