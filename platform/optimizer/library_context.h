// The library's own context, one per loaded session: it owns every record the session points
// to (callbacks, methods, output, problem, run state) and the options of the current problem.
// Created by the entry routine, freed by the release method.
#pragma once

#include <vector>

#include "optimizer_settings.h"
#include "parameter_map.h"
#include "qor/abi/optimizer_bridge.h"

struct LibraryContext {
  BridgeCallbacks callbacks{};
  BridgeMethods methods{};
  BridgeOutputHolder output_holder{};
  BridgeOutput output{};
  OptimizerProblem problem{};
  OptimizerState state{};
  OptimizerPoint point{};
  OptimizerCriterion criterion{};
  OptimizerCounters counters{};
  OptimizerHessian hessian{};
  std::int32_t no_iterations_word = 0;
  double objective_slot = 0;
  std::vector<double> gradient_storage;  // the point's gradient array, one per free parameter
  std::vector<double> hessian_storage;   // packed Hessian array, n(n+1)/2
  // The current run's map between the module's parameters and the techniques' variables (its
  // scales and links): every number that goes to the module or into a table is converted back.
  ParameterMap map;
  OptionChoices options;                 // what the NLOPTIONS statement gave
};

// The context of a session filled by the entry routine.
inline LibraryContext* context_of(BridgeSession* session) {
  return static_cast<LibraryContext*>(session->library_context);
}

// Sizes the gradient and Hessian arrays for `free_count` parameters and points the state at them.
void size_derivative_arrays(LibraryContext& context, int free_count);

// Clears the output record's status fields (criterion, failure text, bound list); keeps the names.
void clear_run_output(BridgeOutput& output);

// Sets the output record's failure text (cut to its storage).
void set_failure_text(BridgeOutput& output, const char* text);
