// Keeps the host services of the numerical library and their defaults: calloc/free
// memory, the module's own pivot sweep, one CPU, silent notes and messages, a thrown
// NumericStepEnded for the step status, and no thread-pool extension.
#include "numeric/numeric_host.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "numeric/sweep_pivot.h"

namespace {

void* allocate_default(NumericAllocator, std::size_t bytes) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void release_default(NumericAllocator, void* block) { std::free(block); }
void after_sweep_default() {}
int cpu_count_default() { return 1; }
void note_default(const char*) {}
void message_default(int, int) {}
[[noreturn]] void status_default(int status) { throw NumericStepEnded{status}; }
PuddleExtension* load_extension_default() { return nullptr; }
PuddleIdleEvent* create_event_default() { return nullptr; }
int wait_event_default(PuddleIdleEvent*) { return 1; }

NumericHostServices with_defaults(const NumericHostServices& s) {
  NumericHostServices r = s;
  if (!r.allocate) r.allocate = allocate_default;
  if (!r.release) r.release = release_default;
  if (!r.sweep_pivot) r.sweep_pivot = sweep_pivot_in_place;
  if (!r.after_sweep) r.after_sweep = after_sweep_default;
  if (!r.cpu_count) r.cpu_count = cpu_count_default;
  if (!r.diagnostic_note) r.diagnostic_note = note_default;
  if (!r.issue_message) r.issue_message = message_default;
  if (!r.set_step_status) r.set_step_status = status_default;
  if (!r.load_pool_extension) r.load_pool_extension = load_extension_default;
  if (!r.create_idle_event) r.create_idle_event = create_event_default;
  if (!r.wait_idle_event) r.wait_idle_event = wait_event_default;
  return r;
}

NumericHostServices g_services = with_defaults(NumericHostServices{});

}  // namespace

const NumericHostServices& numeric_host() { return g_services; }

void install_numeric_host(const NumericHostServices& services) {
  g_services = with_defaults(services);
}
