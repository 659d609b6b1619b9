// The OUTPUT data set of a step. The first call describes it: the copied input variables (the
// BY and ID variables, or all of them), then one numeric variable per requested statistic,
// bound to its slot of one 16-slot row. Each BY group then reads its input observations again,
// in step with the utility file of all observations that the data pass wrote (one design row
// per input observation, in input order), computes each observation's quantities and writes
// one row per observation (NOMISS drops those without a response or a usable random part).
#include "output/output_data_set.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/inference_record.h"
#include "levelize/row_access.h"
#include "mme/spill_record.h"
#include "qor/abi/missing_value.h"
#include "output/label_workspace.h"
#include "output/observation_statistics.h"
#include "output/prediction_variances.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/dataset.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/progress_notes.h"
#include "state/step_options.h"
#include "state/step_status.h"

namespace {

constexpr std::int32_t kCreateFlags = 1;
constexpr std::int32_t kUniqueNamesFlag = 32;
constexpr std::int32_t kNameCapacity = 32;

// The step's OUTPUT data set: its handle and the row its statistic variables are bound to.
struct OutputWriter {
  void* output;
  double slots[kOutputSlotCount + 1];  // the last slot holds 1.0 and is bound to nothing
};

bool present(double x) { return !has_missing_exponent(x); }

// The input variables the data set copies: NOVAR the BY variables; with an ID statement the BY
// variables and then the ID variables that are not BY variables; otherwise all (count -1).
void copy_input_variables(const StepOptions& options, const OutputRequest& request, void* output) {
  const StepOptions& o = options;
  if (request.novar || o.id_count > 0) {
    if (o.by_count > 0) host_copy_input_variables(output, o.input_data_set, o.by_variables, o.by_count, 0);
    if (request.novar) return;
    for (std::int32_t i = 0; i < o.id_count; ++i) {
      const std::uint32_t v = o.id_variables[i];
      if (std::find(o.by_variables, o.by_variables + o.by_count, v) != o.by_variables + o.by_count) continue;
      host_copy_input_variables(output, o.input_data_set, &o.id_variables[i], 1, 0);
    }
    return;
  }
  host_copy_input_variables(output, o.input_data_set, nullptr, 0, 0);
}

std::int32_t copied_variable_count(const StepOptions& options, const OutputRequest& request) {
  const StepOptions& o = options;
  if (request.novar) return o.by_count;
  if (o.id_count == 0) return o.input_variable_count;
  std::int32_t count = o.by_count;
  for (std::int32_t i = 0; i < o.id_count; ++i) {
    if (std::find(o.by_variables, o.by_variables + o.by_count, o.id_variables[i]) == o.by_variables + o.by_count) ++count;
  }
  return count;
}

// Describes the data set and opens it: the first call of the step.
OutputWriter* define_output_data_set(const StepOptions& options, const OutputRequest& request) {
  auto* writer = static_cast<OutputWriter*>(alloc_main_zeroed(sizeof(OutputWriter)));
  for (double& slot : writer->slots) slot = missing_value();
  writer->slots[kOutputSlotCount] = 1.0;
  const std::int32_t count = copied_variable_count(options, request) + request.node_count;
  const std::int32_t flags = kCreateFlags | (request.unique_names ? kUniqueNamesFlag : 0);
  host_create_output_data_set(static_cast<DataSetRequest*>(request.data_set), count, flags, &writer->output);
  copy_input_variables(options, request, writer->output);

  char label[128];
  for (const OutputStatNode* node = request.first; node != nullptr; node = node->next) {
    const std::int32_t slot = output_slot(node->kind, node->variant);
    VariableDescriptor d;
    host_init_variable_descriptor(&d);
    d.type = kVariableNumeric;
    d.length = 8;
    const char* name = kOutputSlots[static_cast<std::size_t>(slot)].name;
    std::int64_t name_length = static_cast<std::int64_t>(std::strlen(name));
    if (node->name != nullptr && node->name->text != nullptr && node->name->length > 0) {
      name = node->name->text;
      name_length = node->name->length;
    }
    std::memset(d.name, ' ', sizeof d.name);
    d.name_length = static_cast<std::int32_t>(std::min<std::int64_t>(name_length, kNameCapacity));
    std::memcpy(d.name, name, static_cast<std::size_t>(d.name_length));
    const std::int32_t message = kOutputSlots[static_cast<std::size_t>(slot)].label_message;
    const bool limit = node->kind == static_cast<std::int32_t>(OutputStat::lcl) ||
                       node->kind == static_cast<std::int32_t>(OutputStat::ucl);
    const std::int32_t length = limit ? host_format_message(label, sizeof label, kCatalog, message, (1.0 - request.alpha) * 100.0)
                                      : host_format_message(label, sizeof label, kCatalog, message);
    d.label = label;
    d.label_width = std::clamp<std::int32_t>(length, 0, static_cast<std::int32_t>(sizeof label));
    host_add_output_variable(writer->output, &d, 0, &writer->slots[slot], 0, 0, 0);
  }
  host_open_output_data_set(writer->output);
  return writer;
}

// Writes the bound row; 0, or kRowWriteFailed after a failure (which the host has reported).
int write_row(StepStatus& step_status, const OutputRequest& request, OutputWriter* writer) {
  std::int32_t status = host_write_observation(writer->output, 0);
  auto* target = static_cast<DataSetRequest*>(request.data_set);
  if (status == 0 && target != nullptr && target->completion != nullptr) status = target->completion(target);
  if (status == 0 && target != nullptr && target->pending != 0) status = target->status;
  if (status >= 0) return 0;
  raise_step_status(step_status, kStatusAfterError);
  return kRowWriteFailed;
}

// Rows with every statistic missing, one per input observation of the group.
// The rows of the BY group in the input data set, or 0 when the host does not say.
std::int64_t group_rows(void* input) {
  std::int64_t rows = 0;
  return host_data_set_attribute(input, kAttributeGroupObservations, &rows) < 0 ? 0 : rows;
}

int write_missing_rows(const StepOptions& options, StepStatus& status, const OutputRequest& request,
                       OutputWriter* writer) {
  std::fill(writer->slots, writer->slots + kOutputSlotCount, missing_value());
  void* input = options.input_data_set;
  host_begin_pass(input, kBeginPassCode, 0);
  ProgressCounter written(msg::kOutputRowsProgress, group_rows(input));
  for (std::int64_t rows = 0; read_next_record(input); written.advance(++rows)) {
    if (const int r = write_row(status, request, writer); r != 0) return r;
  }
  return 0;
}

// What the writer computes for this group, from the statistics the statement asks for.
struct GroupNeeds {
  PredictionVariances::Needs variances;
  bool conditional_pv = false;
  bool marginal_pv = false;
  bool no_effects = false;  // neither fixed nor random effects: nothing is predicted
};

GroupNeeds group_needs(const GroupWork& work, const OutputRequest& request) {
  GroupNeeds n;
  const DesignDescription* fixed = work.designs.fixed;
  n.no_effects = (fixed == nullptr || fixed->effect_count == 0) && work.q == 0;
  n.conditional_pv = request.conditional_se != 0 && !n.no_effects;
  n.marginal_pv = request.marginal_se != 0 && !n.no_effects;
  n.variances.residual_variance = request.residual_variance != 0;
  n.variances.marginal_variance = request.marginal_variance != 0;
  n.variances.prediction_variance = n.conditional_pv || n.marginal_pv;
  return n;
}

// The quantities of one observation from its record of the all-observation file.
ObservationQuantities observation_quantities(const StepOptions& options, GroupWork& work,
                                             const GroupResults& results, const GroupNeeds& needs,
                                             PredictionVariances& variances,
                                             std::int32_t status, const DesignRowEntries& row, double response,
                                             double weight, std::int32_t repeated_slot) {
  ObservationQuantities q;
  const double dot = missing_value();
  q.response = q.fixed_part = q.random_part = q.residual_variance = q.marginal_variance = dot;
  q.conditional_pv = q.marginal_pv = q.conditional_rv = q.marginal_rv = dot;
  const double* solution = results.solution;
  const bool random_design = work.q > 0;
  const std::int32_t base = status % kSpillInvalidWeight;  // the status without its weight part
  const bool has_response = status == kSpillFixedNotPlaced || (status < kSpillMissingProduct && (base == 0 || base == 1));
  q.usable = status < kSpillMissingProduct && (base == 0 || base == 2);
  q.response = has_response ? response : dot;

  double fixed = 0.0;
  for (std::int32_t a = 0; a < row.fixed_count; ++a) fixed += solution[row.columns[a]] * row.values[a];
  q.fixed_part = fixed;
  double random = 0.0;
  if (q.usable) {
    for (std::int32_t a = row.fixed_count; a < row.count; ++a) random += solution[row.columns[a]] * row.values[a];
  }
  q.random_part = random;

  if (needs.variances.residual_variance) {
    const double r = variances.residual_variance(repeated_slot);
    q.residual_variance = present(r) && present(weight) && weight > 0.0 ? r / weight : dot;
  }
  if (needs.variances.marginal_variance && q.usable && present(q.residual_variance)) {
    const double zgz = variances.random_variance(row);
    q.marginal_variance = present(zgz) ? zgz + q.residual_variance : dot;
  }
  if (random_design) {
    if (needs.conditional_pv && q.usable) q.conditional_pv = variances.prediction_variance(row, true);
    if (needs.marginal_pv) q.marginal_pv = variances.prediction_variance(row, false);
  } else if (needs.conditional_pv || needs.marginal_pv) {
    q.conditional_pv = q.marginal_pv = variances.prediction_variance(row, false);
  }
  if (present(q.conditional_pv) && present(q.residual_variance)) q.conditional_rv = q.residual_variance - q.conditional_pv;
  if (present(q.marginal_pv) && present(q.marginal_variance)) q.marginal_rv = q.marginal_variance - q.marginal_pv;
  // A prediction variance within SINGRES of the observation's own variance is 0: relative, so
  // that a response in any units keeps its standard errors.
  const double size = present(q.marginal_variance) && q.marginal_variance > 0.0   ? q.marginal_variance
                      : present(q.residual_variance) && q.residual_variance > 0.0 ? q.residual_variance
                                                                                  : 1.0;
  const double floor = options.singres * size;
  if (present(q.conditional_pv) && q.conditional_pv <= floor) q.conditional_pv = dot;
  if (present(q.marginal_pv) && q.marginal_pv <= floor) q.marginal_pv = dot;
  // A model without any effect predicts nothing: its residuals vary as the observations do.
  if (needs.no_effects) {
    if (!present(q.conditional_rv)) q.conditional_rv = q.residual_variance;
    if (!present(q.marginal_rv)) q.marginal_rv = q.marginal_variance;
  }
  return q;
}

SlotSettings slot_settings(const StepOptions& options, const GroupWork& work, const OutputRequest& request) {
  SlotSettings s;
  s.random_design = work.q > 0;
  s.singular = options.singular;
  s.limits_wanted = request.limits != 0;
  s.limits.alpha = request.alpha;
  s.limits.t_statistic = options.ddfm != Ddfm::kNone;
  const InferenceWork* inference = work.inference_work;
  s.limits.df = options.ddfm == Ddfm::kNone ? special_missing_value('I')
                                            : (inference != nullptr ? inference->ddf_bound : missing_value());
  s.limits.tolerance = options.singres;
  return s;
}

// The rows of a fitted group with two or more usable observations: a record without entries
// (a missing covariate product) gives a row of missing statistics.
int write_fitted_rows(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& step_status,
                      const OutputRequest& request, OutputWriter* writer) {
  SpillFiles* files = work.spill_files;
  void* utility = files != nullptr ? files->all_file : nullptr;
  if (utility == nullptr) {
    end_step_on_message(msg::kNoUtilityFile);
  }
  if (const std::int32_t r = host_reset_utility_file(utility, 0); r < 0) {
    host_report_status(0, static_cast<std::uint32_t>(r));
    end_step(kStatusAfterError);
  }
  const GroupNeeds needs = group_needs(work, request);
  PredictionVariances variances(work, results, needs.variances);
  const SlotSettings settings = slot_settings(options, work, request);
  const DesignDescription* fixed_design = work.designs.fixed;
  const std::int32_t width = std::max(work.pq, fixed_design != nullptr ? fixed_design->column_total : 0) + 2;
  std::vector<std::int32_t> columns(static_cast<std::size_t>(width));
  std::vector<double> values(static_cast<std::size_t>(width));
  const bool nomiss = request.nomiss != 0;

  void* input = options.input_data_set;
  host_begin_pass(input, kBeginPassCode, 0);
  ProgressCounter written(msg::kOutputRowsProgress, group_rows(input));
  for (std::int64_t rows = 0; read_next_record(input); written.advance(++rows)) {
    std::fill(writer->slots, writer->slots + kOutputSlotCount, missing_value());
    std::int32_t entries = 0;
    const std::int32_t status = read_spill_record(work, utility, &entries, columns.data(), values.data());
    if (status < 0) return 0;  // the read failure has ended the step
    const std::int32_t base = status % kSpillInvalidWeight;
    const bool no_entries = !spill_status_has_entries(status);
    const bool has_response = status == kSpillFixedNotPlaced || (status < kSpillMissingProduct && (base == 0 || base == 1));
    const bool usable = status < kSpillMissingProduct && (base == 0 || base == 2);
    if (no_entries && !nomiss) {
      if (const int r = write_row(step_status, request, writer); r != 0) return r;
      continue;
    }
    if (nomiss && (!has_response || !usable)) continue;
    DesignRowEntries row{columns.data(), values.data(), no_entries ? 0 : entries,
                         no_entries ? 0 : std::clamp(columns[static_cast<std::size_t>(entries)], 0, entries)};
    const double response = no_entries ? missing_value() : values[static_cast<std::size_t>(entries)];
    const double weight = no_entries ? missing_value() : values[static_cast<std::size_t>(entries) + 1];
    const std::int32_t repeated_slot = no_entries ? -1 : columns[static_cast<std::size_t>(entries) + 1];
    const ObservationQuantities q =
        observation_quantities(options, work, results, needs, variances, status, row, response, weight, repeated_slot);
    fill_statistic_slots(q, settings, writer->slots);
    if (const int r = write_row(step_status, request, writer); r != 0) return r;
  }
  return 0;
}

}  // namespace

int write_output_data_set(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status,
                          int fitted) {
  const OutputRequest* request = options.output_request;
  if (request == nullptr || request->data_set == nullptr) return 0;
  const PerformanceRecord* performance = options.performance;
  const double start = performance != nullptr ? host_time_seconds() : 0.0;

  auto* writer = static_cast<OutputWriter*>(work.output_writer);
  if (writer == nullptr) {
    writer = define_output_data_set(options, *request);
    work.output_writer = writer;
  }

  // A group with fewer than two usable observations has rows only without NOMISS; a group
  // that was not fitted has rows, with every statistic missing, also under NOMISS.
  // A model without any column (no effect, NOINT, no RANDOM statement) has no solution to
  // read: it predicts 0, and its rows still carry the residuals and variances.
  int result = 0;
  const bool has_columns = work.pq > 0;
  if (results.obs_used < 2) {
    if (!request->nomiss) result = write_missing_rows(options, status, *request, writer);
  } else if (fitted == 0 || (results.solution == nullptr && has_columns)) {
    result = write_missing_rows(options, status, *request, writer);
  } else {
    if (options.lognote) host_issue_message(kCatalog, msg::kOutputStatisticsNote);
    result = write_fitted_rows(options, work, results, status, *request, writer);
  }
  if (result == 0 && performance != nullptr) work.phase_times.output_data += host_time_seconds() - start;
  return result;
}
