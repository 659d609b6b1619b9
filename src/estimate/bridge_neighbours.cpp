// The table of the bridge's neighbouring routines (see bridge_neighbours.h).
#include "estimate/bridge_neighbours.h"

#include "state/fit_reports.h"
#include "state/proc_state.h"

namespace {

// Calls fit_reports() on every call, so the table holds no reports object of its own.
int write_history_row(const FitContext& fit) { return fit_reports().write_iteration_history(fit); }
void end_history_table(OutputSession* session) { fit_reports().end_table(session); }

const BridgeNeighbours kDefault = {&write_history_row, &end_history_table, &nloptions_statement_node};
// Never null, which lets bridge_neighbours() dereference it unchecked.
const BridgeNeighbours* g_current = &kDefault;

}  // namespace

const void* nloptions_statement_node(const StepOptions& options) {
  // Without a summary the result is null, the same as a summary whose node is null.
  return options.summary != nullptr ? options.summary->nloptions_node : nullptr;
}

const BridgeNeighbours& bridge_neighbours() { return *g_current; }

// Keeps the pointer, not a copy, so the caller's table must outlive its use; null restores
// kDefault.
void set_bridge_neighbours(const BridgeNeighbours* neighbours) {
  g_current = neighbours != nullptr ? neighbours : &kDefault;
}
