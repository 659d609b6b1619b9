// Host operations over output data sets. Creation never gives a null handle: a failure is
// issued as a message and ends the step (status 1012), and the failed output refuses every
// later operation with a failed status. Later failures are issued once and raise the step
// status to 1012.

#include <cstring>

#include "core/runtime_internal.h"
#include "dataset/dataset_ops.h"
#include "dataset/dataset_session.h"

namespace qor::host::dataset {

namespace {

constexpr std::int32_t kFailed = -1;
constexpr std::int32_t kUniqueNamesFlag = 32;
constexpr int kStepStatusAfterError = 1012;

// A failed output operation is reported and marks the step as failed (its outputs are then
// dropped at the end of the step), whether or not the caller tests the result.
std::int32_t result_of(const DataSetStatus& status) {
  if (status.ok()) return 0;
  report_data_set_failure(status);
  HostRuntime* rt = host_current_runtime();
  if (rt != nullptr && rt->step != nullptr && rt->step_status < kStepStatusAfterError) {
    rt->step_status = kStepStatusAfterError;
  }
  return kFailed;
}

// An operation on an output that failed before returns a failed status without a new message:
// the failure was reported once, when it happened.
template <typename Operation>
std::int32_t on_output(OutputDataSet* out, Operation operation) {
  if (out == nullptr) return kFailed;
  if (out->state == OutputDataSet::State::kFailed) return kFailed;
  return result_of(operation(*out));
}

std::int32_t create_output_data_set_op(DataSetRequest* request, std::int32_t, std::int32_t flags, void** out) {
  std::string name;
  if (request != nullptr) {
    const std::string library(request->library, strnlen(request->library, sizeof request->library));
    const std::string member(request->member, strnlen(request->member, sizeof request->member));
    name = library.empty() ? member : library + "." + member;
  }
  DataSetSession& s = dataset_session();
  std::unique_ptr<OutputDataSet> output = create_output_data_set(s.libraries, name, (flags & kUniqueNamesFlag) != 0);
  if (output->state == OutputDataSet::State::kDefining && !s.library_error.ok()) {
    output->state = OutputDataSet::State::kFailed;
    output->error = s.library_error;
  }
  if (output->state == OutputDataSet::State::kDefining) {
    if (DataSetStatus clash = check_against_run_outputs(s, *output); !clash.ok()) {
      output->state = OutputDataSet::State::kFailed;
      output->error = clash;
    }
  }
  OutputDataSet* handle = output.get();
  {
    std::lock_guard lock(s.mutex);
    s.outputs[handle] = std::move(output);
  }
  if (out != nullptr) *out = handle;
  if (handle->state == OutputDataSet::State::kFailed) {
    report_data_set_failure(handle->error);
    host_end_step(kStepStatusAfterError);
    return kFailed;
  }
  return 0;
}

std::int32_t copy_input_variables_op(void* handle, void* input, const std::uint32_t* numbers, std::int32_t count,
                                     std::int64_t) {
  InputDataSet* in = find_input(input);
  if (in == nullptr || count < 0) return kFailed;
  std::vector<std::uint32_t> chosen;
  if (numbers != nullptr) chosen.assign(numbers, numbers + count);
  return on_output(find_output(handle), [&](OutputDataSet& out) { return copy_input_variables(out, *in, chosen); });
}

void init_variable_descriptor_op(VariableDescriptor* d) {
  if (d == nullptr) return;
  std::memset(d, 0, sizeof *d);
  std::memset(d->name, ' ', sizeof d->name);
  std::memset(d->format_name, ' ', sizeof d->format_name);
  d->type = kVariableNumeric;
  d->length = 8;
  d->default_width = kDefaultNumericWidth;
}

std::int32_t add_output_variable_op(void* handle, const VariableDescriptor* d, std::int64_t, const void* value,
                                    std::int64_t, std::int64_t, std::int64_t) {
  if (d == nullptr) return kFailed;
  return on_output(find_output(handle), [&](OutputDataSet& out) { return add_output_variable(out, *d, value); });
}

std::int32_t open_output_data_set_op(void* handle) {
  return on_output(find_output(handle), [](OutputDataSet& out) { return open_output_data_set(out); });
}

std::int32_t write_observation_op(void* handle, std::int64_t) {
  return on_output(find_output(handle), [](OutputDataSet& out) { return write_observation(out); });
}

}  // namespace

void install_output_operations(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_create_output_data_set>(rt, &create_output_data_set_op);
  host_register_op<op::host_copy_input_variables>(rt, &copy_input_variables_op);
  host_register_op<op::host_init_variable_descriptor>(rt, &init_variable_descriptor_op);
  host_register_op<op::host_add_output_variable>(rt, &add_output_variable_op);
  host_register_op<op::host_open_output_data_set>(rt, &open_output_data_set_op);
  host_register_op<op::host_write_observation>(rt, &write_observation_op);
}

}  // namespace qor::host::dataset
