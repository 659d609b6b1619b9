// Binds the MODEL responses and the WEIGHT variable to the levelization context (see
// response_binding.h).
#include "mme/response_binding.h"

#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "levelize/levelization.h"
#include "state/step_options.h"
#include "state/group_work.h"

// Fills in whichever of the two bindings the context still lacks, taking descriptors from the open
// data set, and returns untouched when there is no data set or nothing to bind, so repeated calls
// are cheap.
void bind_response_records(const StepOptions& options, GroupWork& work) {
  LevelizationContext& c = work.levelization;
  if (c.data_access == nullptr || c.data_access->data_set == nullptr) return;
  void* data_set = c.data_access->data_set;
  // Nothing to bind counts as bound: a step without responses must not allocate an empty array or
  // drop the views.
  const bool responses_bound = c.responses != nullptr || options.response_count == 0 || options.response_variables == nullptr;
  const bool weight_bound = c.weights != nullptr || !options.weight_given;
  if (responses_bound && weight_bound) return;
  if (!responses_bound) {
    // Zeroed because only the descriptor of each record is filled here.
    auto* records = static_cast<VariableRecord*>(alloc_main_zeroed(sizeof(VariableRecord) * options.response_count));
    for (std::int32_t i = 0; i < options.response_count; ++i) {
      host_variable_descriptor(data_set, static_cast<std::uint32_t>(options.response_variables[i]), &records[i].descriptor);
    }
    c.responses = records;
    c.response_count = options.response_count;
  }
  if (!weight_bound) {
    auto* record = static_cast<VariableRecord*>(alloc_main_zeroed(sizeof(VariableRecord)));
    host_variable_descriptor(data_set, static_cast<std::uint32_t>(options.weight_variable), &record->descriptor);
    c.weights = record;
    c.weight_count = 1;
  }
  // Reached only after a new binding, so views that already cover both survive later calls.
  release_levelization(&c, kReleaseRecordViews);
}
