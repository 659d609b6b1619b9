// The values the option fields take when their options are absent.
#include "state/group_work.h"
#include "state/step_options.h"

// Fields not assigned here, such as the flags and blup_method, keep the values they had before the
// call.
void set_option_defaults(StepOptions& options, GroupWork& work) {
  options.method = FitMethod::kReml;
  options.ddfm = Ddfm::kUnresolved;
  options.ic = 3;
  options.namelen = 20;
  work.technique = -1;
  // Absence cannot be 0, which means TRUNCATE without a length.
  options.truncate = -1;
  options.order = 2;
  options.noclprint = 2147483647;
  options.maxclprint = 20;
  options.iteration_limit = -1;
  options.em_xconv = 1e-06;
  options.em_maxiter = 200;
  options.alpha = 0.05;
  // 1e4 times 2^-53, the rounding unit of a double; singchol is 1e6 times it.
  options.singular = 1.110223024625157e-12;
  options.singchol = 1.110223024625157e-10;
  options.singres = 1.110223024625157e-12;
  options.zeta = 1e-08;
}
