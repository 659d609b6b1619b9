// Fallback data-set routines for the procedure main until the data-set services register
// their own: every step sees exactly one BY group, and closing does nothing.
#include "runtime_internal.h"

namespace {

std::int32_t next_by_group(void*) {
  HostRuntime& rt = host_runtime();
  return rt.placeholder_groups++ == 0 ? 1 : 0;
}

void close_data_set(void*, std::int32_t) {}

}  // namespace

void install_placeholder_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_fallback_op<op::host_next_by_group>(rt, &next_by_group);
  host_register_fallback_op<op::host_close_data_set>(rt, &close_data_set);
}
