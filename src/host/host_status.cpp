// Host status reporting, the worker abort status and event waits (see host_status.h).
#include "host/host_status.h"

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "host/step_codes.h"

// A status is reported before it can end the step, since end_step does not return. The abort query
// and the event wait go through the kernel record instead, and leave it to the caller to act on
// the result.
void report_host_status(std::uint32_t status) {
  host_report_status(0, status);
  if (!is_benign_host_status(status)) end_step(kStatusHostFailed);
}

std::uint32_t host_thread_abort_status() {
  std::uint32_t result = 0;
  module_kernel()->attribute_query(33, &result, 0x10000000);
  return result;
}

std::uint32_t wait_for_events(HostThreadInterface* thread, std::int64_t count, HostEvent** events,
                              std::int64_t* out, std::uint8_t flag, std::int64_t timeout) {
  HostKernel* kernel = module_kernel();
  // The kernel record's own address counts as no thread interface, just as null does.
  if (thread == nullptr || reinterpret_cast<void*>(thread) == reinterpret_cast<void*>(kernel)) {
    thread = kernel->thread_interface(kernel);
    if (thread == nullptr) thread = kernel->default_thread_interface;
    if (thread == nullptr) return kEventStop;
  }
  return thread->wait(thread, count, events, out, flag, timeout);
}
