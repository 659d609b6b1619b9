// What the optimizer bridge uses of its neighbours: the iteration-history writer and the end
// of a table (output tables) and the NLOPTIONS statement node (statement readers). Reached
// through a table so that tests can record the calls.
#pragma once

#include "state/fit_context.h"
#include "state/step_options.h"

struct OutputSession;

struct BridgeNeighbours {
  // First call of a fit defines the IterHistory table and sets iter_history_open; every
  // later call adds one row.
  int (*write_iteration_history)(const FitContext& fit);
  void (*end_table)(OutputSession* session);
  // The NLOPTIONS statement node, null without the statement.
  const void* (*nloptions_node)(const StepOptions& options);
};

const BridgeNeighbours& bridge_neighbours();
void set_bridge_neighbours(const BridgeNeighbours* neighbours);

// NOPRINT, NLPRINT and NOITPRINT: the fit writes no IterHistory rows.
inline bool iteration_history_quiet(const StepOptions& options) {
  return options.noprint || options.nlprint || options.noitprint;
}

// The routine of the default table that reads the statements.
const void* nloptions_statement_node(const StepOptions& options);
