// Placeholders for routines the equations, REML, output and statement work provide: each
// does nothing and claims nothing (no statement reaches an optimizer fit until the fit
// driver exists). The subsystem that owns a routine deletes its placeholder here.
#include "estimate/bridge_neighbours.h"
#include "estimate/fit_steps.h"
#include "estimate/likelihood_routines.h"

int form_invert_g_blocks(ProcState*, int) { return 0; }
int build_mixed_model_equations(ProcState*, int) { return 0; }
int update_equations_g_inverse(ProcState*) { return 0; }
int compute_gradient(ProcState*) { return 0; }
int compute_average_information(ProcState*) { return 0; }
int random_term_layouts(const ProcState*, const CovarianceTermLayout** terms) {
  *terms = nullptr;
  return 0;
}
const void* nloptions_statement_node(const ProcState*) { return nullptr; }
int compute_starting_values(ProcState*) { return 0; }
int run_em_iterations(ProcState*, std::int32_t, std::int32_t) { return 0; }
