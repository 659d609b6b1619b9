// The table of likelihood routines the objective callbacks use (see likelihood_routines.h).
#include "estimate/likelihood_routines.h"

#include "estimate/reml_objective.h"

namespace {

// Entries are matched by position to the struct's members; several share one signature, so a
// swapped pair would still compile.
const LikelihoodRoutines kDefault = {
    &form_invert_g_blocks, &build_mixed_model_equations, &update_equations_g_inverse,
    &solve_equations,      &write_inverse_diagonal,      &compute_objective,
    &compute_gradient,     &compute_average_information, &random_term_layouts,
};

// Never null, so the accessor dereferences it unchecked.
const LikelihoodRoutines* g_current = &kDefault;

}  // namespace

const LikelihoodRoutines& likelihood_routines() { return *g_current; }

void set_likelihood_routines(const LikelihoodRoutines* routines) {
  // Only the pointer is kept, so a caller's table must outlive its time in use.
  g_current = routines != nullptr ? routines : &kDefault;
}
