// The values the option fields of the procedure state take when their options are absent.
#include "state/proc_state.h"

void set_option_defaults(ProcState* state) {
  state->options.method = FitMethod::kReml;
  state->options.ddfm = Ddfm::kUnresolved;
  state->options.ic = 3;
  state->options.namelen = 20;
  state->work.technique = -1;
  state->options.truncate = -1;
  state->options.order = 2;
  state->options.noclprint = 2147483647;
  state->options.maxclprint = 20;
  state->options.iteration_limit = -1;
  state->options.em_xconv = 1e-06;
  state->options.em_maxiter = 200;
  state->options.alpha = 0.05;
  state->options.singular = 1.110223024625157e-12;
  state->options.singchol = 1.110223024625157e-10;
  state->options.singres = 1.110223024625157e-12;
  state->options.zeta = 1e-08;
}
