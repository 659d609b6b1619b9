// Installers of the data-set service's host operations, one per group of operations; the
// service's registration (dataset_service_registration.cpp) runs them for every runtime.
#pragma once

#include "qor/host/op_registry.h"

namespace qor::host::dataset {

void install_input_operations(HostRuntime* rt);
void install_output_operations(HostRuntime* rt);
void install_format_operations(HostRuntime* rt);
void install_sort_operations(HostRuntime* rt);

}  // namespace qor::host::dataset
