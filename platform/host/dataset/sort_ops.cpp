// Host operations of the sort vector: the sort itself over the host's utility files, and the
// five routines whose addresses the module places in a request.

#include "core/runtime_internal.h"
#include "dataset/dataset_ops.h"
#include "dataset/record_file.h"
#include "dataset/sort_service.h"

namespace qor::host::dataset {

namespace {

std::int64_t call_closure(void* closure, void* input_field, std::int64_t a, std::int64_t b, std::int64_t c) {
  HostRoutine routine = host_closure_routine(closure);
  if (routine == nullptr) return -1;
  return reinterpret_cast<SortRoutine>(routine)(input_field, a, b, c);
}

std::int32_t run_sort_op(SortRequest* request) { return run_sort(request, {&call_closure, &host_utility_record_file}); }

}  // namespace

void install_sort_operations(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_run_sort>(rt, &run_sort_op);
  host_register_op<op::host_sort_start_routine>(rt, &sort_start_routine);
  host_register_op<op::host_sort_secondary_routine>(rt, &sort_record_routine);
  host_register_op<op::host_sort_first_record_routine>(rt, &sort_record_routine);
  host_register_op<op::host_sort_second_record_routine>(rt, &sort_record_routine);
  host_register_op<op::host_sort_third_record_routine>(rt, &sort_record_routine);
}

}  // namespace qor::host::dataset
