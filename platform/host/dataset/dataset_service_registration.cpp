// Registers the data-set service with every new runtime: a fresh session from the runtime's
// libraries, every operation of the service, and the step-end work (outputs kept or dropped).

#include "core/runtime_internal.h"
#include "dataset/dataset_ops.h"
#include "dataset/dataset_session.h"

namespace {

void install_dataset_services(HostRuntime* rt) {
  namespace qd = qor_host::dataset;
  qd::reset_dataset_session(rt);
  qd::install_input_operations(rt);
  qd::install_output_operations(rt);
  qd::install_format_operations(rt);
  qd::install_sort_operations(rt);
  host_add_step_end_hook(rt, &qd::end_dataset_step);
}

}  // namespace

QOR_HOST_SERVICES(install_dataset_services);
