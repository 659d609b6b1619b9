// Levelization of the fixed design at the start of every BY group (see group_levelization.h).
// Every group after the first releases the previous group's tables, buffers and pool first;
// the record views survive, so the later groups read through the views of the first.
#include "levelize/group_levelization.h"

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "levelize/levels_dump.h"
#include "levelize/thread_options.h"
#include "host/message_names.h"
#include "design/design_description.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"

namespace {
constexpr int kAllButRecordViews = 0xEF;

// Why a BY group has no usable observation, when one variable of the model is the reason: its
// every value is missing (the level pass found no row with all values, and none with it).
void report_no_usable_observations(const LevelizationContext& c, const DesignDescription& d) {
  const std::int32_t k = c.empty_variable;
  const VariableDescriptor* empty = nullptr;
  if (k >= 0 && k < d.class_count) empty = d.classes[k].descriptor;
  if (k >= d.class_count && k < d.class_count + d.continuous_count) empty = d.continuous[k - d.class_count].descriptor;
  if (empty == nullptr) {
    host_issue_message(kCatalog, msg::kNoUsableObservations);
  } else {
    host_issue_message(kCatalog, msg::kEveryValueMissing, k < d.class_count ? "CLASS" : "continuous",
                       empty->name_length, empty->name);
  }
}

}  // namespace

int levelize_fixed_design(const StepOptions& options, GroupWork& work, StepStatus& status, DesignDescription* fixed_design) {
  LevelizationContext& c = work.levelization;
  if (c.data_access == nullptr) {
    c.data_access = static_cast<DataSetAccess*>(alloc_main_zeroed(sizeof(DataSetAccess)));
  }
  DataSetAccess& access = *c.data_access;
  access.data_set = options.input_data_set;
  if (access.group_number > 0) release_levelization(&c, kAllButRecordViews);
  ++access.group_number;
  HostAllocator* pool = nullptr;
  if (host_create_session_pool(&pool, 0, 1024, 0x5004, host_closure_session_handle()) != 0 || pool == nullptr) {
    end_step(kOutOfMemory);  // no memory for the group: the step ends here
  }
  access.group_pool = pool;
  work.group_pool = pool;
  c.threaded = levelize_worker_count(options.performance);  // 0: the serial passes on the step's thread
  if (fixed_design == nullptr) return 0;

  DesignDescription& d = *fixed_design;
  if (d.class_count > 0) d.classes[0].level_count = 0;
  if (d.continuous_count > 0) d.continuous[0].range_status = 0;
  c.design = fixed_design;
  c.empty_variable = -1;
  const LevelizeResult result = zlev(&c);
  const bool by_groups = options.by_count > 0;
  if (d.worst_severity > 0) raise_step_status(status, d.worst_severity == kStatusGroupFailed && !by_groups ? kStatusAfterError : d.worst_severity);
  if (result == LevelizeResult::kNoUsableObservation) {
    report_no_usable_observations(c, d);
    raise_step_status(status, by_groups ? kStatusGroupNoData : kStatusNoData);
    return 1;
  }
  if (result != LevelizeResult::kDone) end_step(kStatusStatementRefused);
  write_levels_dump(c, access.group_number);
  return 0;
}
