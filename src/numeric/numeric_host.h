// The host services the numerical library reaches: allocators, the host's sweep of one
// pivot, the CPU count, diagnostic notes, messages, the step status, the thread-pool
// extension and its idle event. Unless a test installs its own record, each routine goes
// to the host through the module's stubs once the host has handed over its interface
// record, and to a self-contained default (no host) before that.
#pragma once

#include <cstddef>

#include "qor/abi/puddle.h"

enum class NumericAllocator { main_pool, secondary };

struct NumericHostServices {
  // Zero-filled block (the host does not return without memory).
  void* (*allocate)(NumericAllocator which, std::size_t bytes);
  void (*release)(NumericAllocator which, void* block);
  // Sweeps pivot k of the packed matrix a (order n) in place and updates status[k].
  void (*sweep_pivot)(double* a, int k, int n, char* status, double* work, double tol);
  void (*after_sweep)();
  // The host configuration value "host.cpucount".
  int (*cpu_count)();
  void (*diagnostic_note)(const char* text);
  void (*issue_message)(int catalog, int number);
  // Ends the step with `status`; does not return (the defaults throw NumericStepEnded
  // when no host ends the step).
  void (*set_step_status)(int status);
  // host_load_extension for "zqepdl"; null when it cannot be loaded.
  PuddleExtension* (*load_pool_extension)();
  // A new event for a pool to signal when idle (destroyed through its own slot).
  HostEvent* (*create_idle_event)();
  // Blocks until `event` is set; 0 on success.
  int (*wait_idle_event)(HostEvent* event);
};

// The routines in force (defaults filled in for every null slot).
const NumericHostServices& numeric_host();

// Installs `services`; null slots take the defaults. Not thread-safe: call before any
// numeric routine runs (tests).
void install_numeric_host(const NumericHostServices& services);

// Thrown by the default step-status routine when no host is installed.
struct NumericStepEnded {
  int status;
};

// Typed helpers over numeric_host().allocate / release.
template <class T>
T* allocate_numeric(NumericAllocator which, std::size_t count) {
  return static_cast<T*>(numeric_host().allocate(which, count * sizeof(T)));
}
inline void release_numeric(NumericAllocator which, void* block) {
  if (block != nullptr) numeric_host().release(which, block);
}
