// The host services of the numerical library. Each default routine goes to the host
// through the module's stubs and kernel record when the host has handed over its
// interface record; without one (unit tests of pure routines) it uses calloc/free, one CPU,
// silent notes, a thrown NumericStepEnded and no pool, and has no pivot sweep: such a test
// installs the host's sweep in its services.
#include "numeric/numeric_host.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/host_memory.h"
#include "host/module_globals.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/host_status.h"

namespace {


HostAllocator* host_allocator(NumericAllocator which) {
  HostInterface* hi = module_interface();
  if (hi == nullptr) return nullptr;
  return which == NumericAllocator::main_pool ? hi->main_allocator : hi->secondary_allocator;
}

void* allocate_default(NumericAllocator which, std::size_t bytes) {
  if (HostAllocator* a = host_allocator(which))
    return a->allocate(a, static_cast<std::int64_t>(bytes == 0 ? 8 : bytes), kAllocTaggedZeroedNeverNull);
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release_default(NumericAllocator which, void* block) {
  if (HostAllocator* a = host_allocator(which)) {
    a->free(a, block, -1, 4);
    return;
  }
  std::free(block);
}

// The host's sweep; a caller without a host installs its own (tests pass the stand-in's).
void sweep_pivot_default(double* a, int k, int n, char* status, double* work, double tol) {
  assert(module_interface() != nullptr);
  host_sweep_pivot(a, k, n, status, work, tol);
}

void after_sweep_default() {
  if (module_interface() != nullptr) host_after_sweep();
}

int cpu_count_default() {
  HostKernel* k = module_kernel();
  if (k == nullptr || k->config_value == nullptr) return 1;
  static const char16_t kKey[] = u"host.cpucount";
  unsigned char buffer[8] = {};
  std::int64_t size = sizeof buffer;
  if (k->config_value(k, kKey, 13, 3, buffer, &size) != 0) return 1;
  std::int32_t low;
  std::memcpy(&low, buffer, sizeof low);
  return low;
}

void note_default(const char* text) {
  if (module_interface() != nullptr) host_diagnostic_note("%s", text);
}

void message_default(int catalog, int number) {
  if (module_interface() != nullptr) host_issue_message(catalog, number);
}

[[noreturn]] void status_default(int status) {
  if (module_interface() != nullptr) end_step(status);
  throw NumericStepEnded{status};
}

PuddleExtension* load_extension_default() {
  HostKernel* k = module_kernel();
  if (k == nullptr || k->load_extension == nullptr) return nullptr;
  static const char16_t kName[] = u"zqepdl";
  return reinterpret_cast<PuddleExtension*>(k->load_extension(k, kName, 6, 0));
}

HostEvent* create_event_default() {
  HostKernel* k = module_kernel();
  if (k == nullptr || k->create_event == nullptr) return nullptr;
  // Four words; the second points to the one-entry wait list.
  void* wait_list[3] = {};
  void* parameters[4] = {nullptr, wait_list, nullptr, nullptr};
  return k->create_event(k, parameters, nullptr, nullptr);
}

int wait_event_default(HostEvent* event) {
  if (event == nullptr) return 1;
  std::int64_t which = 0;
  return wait_for_events(nullptr, 1, &event, &which, 1, -1) == 0 ? 0 : 1;
}

NumericHostServices with_defaults(const NumericHostServices& s) {
  NumericHostServices r = s;
  if (!r.allocate) r.allocate = allocate_default;
  if (!r.release) r.release = release_default;
  if (!r.sweep_pivot) r.sweep_pivot = sweep_pivot_default;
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
