// Allocation of the per-BY-group inference work and the start of each table's inference
// record. The work lives in the BY group's pool and goes with it.
#include "inference/inference_work.h"


#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "qor/abi/missing_value.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

// Allocation hangs one shared block on the group's work, and the later calls set the DF bound in
// it, read effect DF from it and lend its status string to inference records. Allocation has to
// come first: without the block a bound is dropped, an effect's DF reads as missing and a record
// gets no status string. Records borrow these pointers, so they must not outlive the group's pool.
void assign_ddf_values(const double* values, int value_count, int effects, int skip,
                       double* out) {
  for (int e = 0; e < effects; ++e) out[e] = missing_value();
  // With 4 effects, skip 1 and values 5, missing, 12, 20, the result is missing, 5, missing, 12;
  // the 20 has no effect left.
  for (int i = 0; i < value_count && i < effects - skip; ++i)
    if (!is_missing(values[i])) out[skip + i] = values[i];
}

int alloc_inference_work(const StepOptions& options, GroupWork& work) {
  int effects = work.designs.fixed != nullptr ? work.designs.fixed->effect_count : 0;
  auto* inference = static_cast<InferenceWork*>(alloc_pool_zeroed(work.group_pool, sizeof(InferenceWork)));
  if (inference == nullptr) return 0;
  if (effects > 0) {
    std::int64_t bytes = static_cast<std::int64_t>(effects) * sizeof(double);
    inference->effect_df = static_cast<double*>(alloc_pool_zeroed(work.group_pool, bytes));
    inference->ddf_values = static_cast<double*>(alloc_pool_zeroed(work.group_pool, bytes));
    if (inference->effect_df == nullptr || inference->ddf_values == nullptr) return 0;
    int skip = options.noint ? 0 : 1;
    // A null list is passed with count 0, so it is never dereferenced.
    assign_ddf_values(options.ddf_values, options.ddf_values != nullptr ? options.ddf_count : 0,
                      effects, skip, inference->ddf_values);
  }
  std::int64_t length = static_cast<std::int64_t>(work.p) + work.q + 1;
  inference->pivot_status = static_cast<char*>(alloc_pool_zeroed(work.group_pool, length));
  if (inference->pivot_status == nullptr) return 0;
  inference->pivot_status_length = static_cast<std::int32_t>(length);
  // Published only after the allocations above succeeded, so readers never meet a half-built
  // block.
  work.inference_work = inference;
  work.coef_table_number = 0;
  return 0;
}

void set_ddf_bound(InferenceWork* work, double bound) {
  if (work != nullptr) work->ddf_bound = bound;
}

double effect_df(const InferenceWork* work, std::int32_t effect) {
  // The array is null when the group has no fixed effects. It starts zeroed, so an entry not yet
  // filled reads 0, not missing.
  if (work == nullptr || work->effect_df == nullptr) return missing_value();
  return work->effect_df[effect];
}

int init_inference_record(const StepOptions& options, const GroupWork& work, const GroupResults& results,
                          InferenceRecord* record) {
  *record = InferenceRecord{};
  // The record was just cleared, so the writer sets its rows, cells and DF after this call; a DF
  // left at 0 makes the F test's p-value missing.
  record->equations = work.mme_matrix;
  record->coefficients = work.p;
  record->solution = results.solution;
  if (work.inference_work != nullptr) {
    record->pivot_status = work.inference_work->pivot_status;
    record->pivot_status_length = work.inference_work->pivot_status_length;
  }
  record->tolerance = options.singres;
  record->sidedness = 0;
  record->ddf_method = 0;
  return 0;
}
