// Time: host_time_seconds reads the configured clock (tests inject a fixed one), else the
// wall clock in seconds.
#include <chrono>

#include "runtime_internal.h"

namespace {
double time_seconds() {
  HostRuntime& rt = host_runtime();
  if (rt.config.clock) return rt.config.clock();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}
}  // namespace

void install_clock_services(HostRuntime* rt) {
  host_register_op<qor::host::op::host_time_seconds>(rt, &time_seconds);
}
