// The values the option fields of the procedure state take when their options are absent.
#include "entry/proc_state.h"

void set_option_defaults(ProcState* state) {
  state->method = 1;
  state->ddfm = -1;
  state->ic = 3;
  state->namelen = 20;
  state->technique = -1;
  state->truncate = -1;
  state->order = 2;
  state->noclprint = 2147483647;
  state->maxclprint = 20;
  state->iteration_limit = -1;
  state->em_xconv = 1e-06;
  state->em_maxiter = 200;
  state->alpha = 0.05;
  state->singular = 1.110223024625157e-12;
  state->singchol = 1.110223024625157e-10;
  state->singres = 1.110223024625157e-12;
  state->zeta = 1e-08;
}
