// Sort request bridge. The closures of a request exist only while run_sort_request runs:
// the driver's and the second routine's are made before the sort, the record routines' by
// the driver during it. Before the driver runs, the first closure field holds the plain start
// routine; it is never freed as a closure, so a sort whose driver was not called frees only
// what was made.

#include "host/sort_request.h"

#include <cstddef>

#include "host/host_ops.h"
#include "host/host_session.h"

std::int32_t run_sort_request(SortRequest* request) {
  for (void*& closure : request->record_closures) closure = nullptr;
  const SortRoutine start = request->start_routine;
  request->record_closures[0] = reinterpret_cast<void*>(start);
  make_module_closure(reinterpret_cast<HostRoutine>(&bind_sort_request_routines), &request->driver_closure);
  const bool has_second = request->second_routine != nullptr;
  if (has_second) make_module_closure(reinterpret_cast<HostRoutine>(request->second_routine), &request->second_closure);

  const std::int32_t result = host_run_sort(request);

  for (int i = kSortRecordRoutines - 1; i >= 0; --i) {
    void*& closure = request->record_closures[i];
    if (i == 0 && closure == reinterpret_cast<void*>(start)) {
      closure = nullptr;  // the driver never ran: this is the start routine, not a closure
      continue;
    }
    free_module_closure(&closure);
  }
  if (has_second) free_module_closure(&request->second_closure);
  free_module_closure(&request->driver_closure);
  return result;
}

std::int64_t bind_sort_request_routines(void* input_field, std::int64_t a, std::int64_t b, std::int64_t c) {
  auto* request = reinterpret_cast<SortRequest*>(static_cast<char*>(input_field) - offsetof(SortRequest, input));
  const auto start = reinterpret_cast<SortRoutine>(request->record_closures[0]);
  request->record_closures[0] = nullptr;
  const std::int64_t result = start != nullptr ? start(input_field, a, b, c) : 0;
  for (int i = 0; i < kSortRecordRoutines; ++i) {
    if (request->record_routines[i] != nullptr) {
      make_module_closure(reinterpret_cast<HostRoutine>(request->record_routines[i]), &request->record_closures[i]);
    }
  }
  return result;
}
