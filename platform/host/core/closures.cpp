// Closures: opaque handles through which the host calls a module routine, kept in a registry
// of live closures. Freeing one that is not alive is a fault (counted and reported); closures
// still alive at the end of a step are reported and freed by the host.
#include "runtime_internal.h"

namespace {

std::int32_t make_closure(HostRoutine routine, void** closure, void* session_handle,
                          void* module_handle) {
  if (routine == nullptr || closure == nullptr) return -1;
  HostRuntime& rt = host_runtime();
  auto* record = new ClosureRecord{routine, session_handle, module_handle};
  {
    std::lock_guard<std::mutex> lock(rt.closures_mutex);
    rt.closures.emplace(record, *record);
  }
  *closure = record;
  return 0;
}

void free_closure(void* closure) {
  HostRuntime& rt = host_runtime();
  bool alive;
  {
    std::lock_guard<std::mutex> lock(rt.closures_mutex);
    alive = rt.closures.erase(closure) == 1;
    if (!alive) ++rt.closure_faults;
  }
  if (!alive) {
    issue_host_message(rt, 1, 7);
    return;
  }
  delete static_cast<ClosureRecord*>(closure);
}

}  // namespace

void report_live_closures(HostRuntime* rt) {
  std::unordered_map<void*, ClosureRecord> left;
  {
    std::lock_guard<std::mutex> lock(rt->closures_mutex);
    left.swap(rt->closures);
    rt->closure_faults += static_cast<int>(left.size());
  }
  if (left.empty()) return;
  issue_host_message(*rt, 1, 8, static_cast<int>(left.size()));
  for (auto& [handle, record] : left) delete static_cast<ClosureRecord*>(handle);
}

std::size_t host_live_closure_count(HostRuntime* rt) {
  std::lock_guard<std::mutex> lock(rt->closures_mutex);
  return rt->closures.size();
}

int host_closure_fault_count(HostRuntime* rt) { return rt->closure_faults; }

HostRoutine host_closure_routine(void* closure) {
  HostRuntime& rt = host_runtime();
  std::lock_guard<std::mutex> lock(rt.closures_mutex);
  auto it = rt.closures.find(closure);
  return it == rt.closures.end() ? nullptr : it->second.routine;
}

void install_closure_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_make_closure>(rt, &make_closure);
  host_register_op<op::host_free_closure>(rt, &free_closure);
}
