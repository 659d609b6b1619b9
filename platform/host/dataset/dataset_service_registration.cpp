// Registers the data-set service with every new runtime: a fresh session from the runtime's
// libraries, every operation of the service, the step-end work (outputs kept or dropped) and
// the UTF-8 text service of the kernel's national-language object.

#include "core/runtime_internal.h"
#include "dataset/dataset_ops.h"
#include "dataset/dataset_session.h"
#include "dataset/parser_access.h"
#include "dataset/text_service.h"

namespace {

void install_dataset_services(HostRuntime* rt) {
  namespace qd = qor::host::dataset;
  qd::configure_dataset_session(rt);
  qd::install_input_operations(rt);
  qd::install_output_operations(rt);
  qd::install_format_operations(rt);
  qd::install_sort_operations(rt);
  host_on_step_end(rt, &qd::end_dataset_step);
  rt->kernel.nls_object = qd::utf8_nls_object();
  qd::install_parser_access();
}

}  // namespace

QOR_HOST_SERVICES(install_dataset_services);
