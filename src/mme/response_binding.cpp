// Binds the MODEL responses and the WEIGHT variable to the levelization context (see
// response_binding.h).
#include "mme/response_binding.h"

#include "host/host_memory.h"
#include "host/host_ops.h"

void bind_response_records(ProcState* state) {
  LevelizationContext& c = state->levelization;
  if (c.data_access == nullptr || c.data_access->data_set == nullptr) return;
  void* data_set = c.data_access->data_set;
  const bool responses_bound = c.responses != nullptr || state->response_count == 0 || state->response_variables == nullptr;
  const bool weight_bound = c.weights != nullptr || !state->weight_given;
  if (responses_bound && weight_bound) return;
  if (!responses_bound) {
    auto* records = static_cast<VariableRecord*>(alloc_main_zeroed(sizeof(VariableRecord) * state->response_count));
    for (std::int32_t i = 0; i < state->response_count; ++i) {
      host_variable_descriptor(data_set, static_cast<std::uint32_t>(state->response_variables[i]), &records[i].descriptor);
    }
    c.responses = records;
    c.response_count = state->response_count;
  }
  if (!weight_bound) {
    auto* record = static_cast<VariableRecord*>(alloc_main_zeroed(sizeof(VariableRecord)));
    host_variable_descriptor(data_set, static_cast<std::uint32_t>(state->weight_variable), &record->descriptor);
    c.weights = record;
    c.weight_count = 1;
  }
  release_levelization(&c, kReleaseRecordViews);
}
