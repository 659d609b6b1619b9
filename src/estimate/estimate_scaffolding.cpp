// Placeholders for routines the equations, REML, output and statement work provide: each
// does nothing and claims nothing (no statement reaches an optimizer fit until the fit
// driver exists). The subsystem that owns a routine deletes its placeholder here.
#include "estimate/bridge_neighbours.h"
#include "estimate/fit_steps.h"
#include "estimate/likelihood_routines.h"

const void* nloptions_statement_node(const ProcState*) { return nullptr; }
