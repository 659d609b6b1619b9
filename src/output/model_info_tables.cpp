// The model information tables of a BY group: ModelInfo and, after the data pass, NObs,
// Dimensions and SimpleStatistics. Row texts and labels are catalog messages; character
// cells use the label buffer when it is long enough.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "qor/abi/missing_value.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "parse/text_utils.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Writes four descriptive tables about the model and its data. Each writer measures its texts,
// gets character cells of that width, binds the columns to those cells and to local variables, and
// then fills them and adds a row. The bound storage must stay in place until the table is
// finished, so buffers are released last. NOINFO suppresses all of these tables except the simple
// statistics.
constexpr std::int32_t kDdfmOffset = 211;
// A response variance at or below this value is treated as zero, so rounding residue, including a
// slightly negative result, is not passed to the square root.
constexpr double kVarianceFloor = 1.110223024625157e-16;

// Only the first response is described. Null means that there is none, and the name helpers below
// accept that.
const VariableDescriptor* response_descriptor(const GroupWork& work) {
  const LevelizationContext& context = work.levelization;
  return context.response_count > 0 && context.responses != nullptr ? context.responses[0].descriptor : nullptr;
}
const VariableDescriptor* weight_descriptor(const GroupWork& work) {
  return work.levelization.weights != nullptr ? work.levelization.weights->descriptor : nullptr;
}
const VariableDescriptor* frequency_descriptor(const GroupWork& work) {
  return work.levelization.frequency != nullptr ? work.levelization.frequency->descriptor : nullptr;
}
// The length is kept within 0 to 32, and a null variable counts as 0. Optional variables can
// therefore enter a width maximum without a separate test.
std::int32_t name_length(const VariableDescriptor* variable) {
  return variable != nullptr ? std::clamp(variable->name_length, 0, 32) : 0;
}
void write_name_cell(char* cell, std::int32_t width, const VariableDescriptor* variable) {
  write_text_cell(cell, width, variable != nullptr ? variable->name : nullptr, name_length(variable));
}

// "library.member" of the input data set, in `text` (at most `capacity` characters).
std::int32_t data_set_text(const StepOptions& options, char* text, std::int32_t capacity) {
  if (options.input_data_set == nullptr) return 0;
  // The library name fills a fixed field of 8 characters, so its trailing blanks are trimmed
  // before joining. WORK and A give WORK.A, length 6. If either attribute cannot be read the
  // length is 0 and the table shows an empty value.
  char library[8];
  MemberNameAttribute member{};
  if (host_data_set_attribute(options.input_data_set, kAttributeLibrary, library) < 0) return 0;
  if (host_data_set_attribute(options.input_data_set, kAttributeMember, &member) < 0) return 0;
  return join_texts(text, capacity, '.',
                    {TextPiece{library, trimmed_length(library, 8)}, TextPiece{member.text, member.length}});
}

}  // namespace

// Both column widths must be known before the buffers are chosen, so the texts are measured first
// and written later, row by row.
int write_model_info_table(const StepOptions& options, GroupWork& work) {
  if (options.noinfo) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const VariableDescriptor* response = response_descriptor(work);
  // The weight row depends on the option as well as on the variable, whereas the frequency row
  // appears whenever a descriptor exists.
  const VariableDescriptor* weight = options.weight_given ? weight_descriptor(work) : nullptr;
  const VariableDescriptor* frequency = frequency_descriptor(work);
  // DDFM=RESIDUAL is the method whenever DDFM=NONE is not given.
  const std::int32_t ddfm_message = kDdfmOffset + code_of(options.ddfm == Ddfm::kNone ? Ddfm::kNone : Ddfm::kResidual);

  char data_set[64];
  const std::int32_t data_set_length = data_set_text(options, data_set, sizeof data_set);
  std::int32_t status = 0;
  // Starts from the four labels that are printed in every case. The optional labels are added only
  // when their rows will appear, so an absent WEIGHT or FREQ variable does not widen the column.
  std::int32_t u = widest_message(
      {msg::kDataSetLabel, msg::kDependentVariableLabel, msg::kEstimationTechniqueLabel, msg::kDfMethodLabel}, &status);
  if (weight != nullptr) u = std::max(u, message_length(msg::kWeightVariableLabel, &status));
  if (frequency != nullptr) u = std::max(u, message_length(msg::kFrequencyVariableLabel, &status));
  // The value column must hold the data set name, the variable names and the two method texts.
  // Absent variables contribute 0.
  std::int32_t v = std::max({data_set_length, name_length(response), name_length(weight), name_length(frequency)});
  v = std::max({v, message_length(msg::kRemlText, &status), message_length(ddfm_message, &status)});

  // One buffer for both columns when it fits in the label buffer, else one of each.
  CellBuffer left, right;
  // The description takes the first u characters of the label buffer and the value the v
  // characters after them. With u = 24 and v = 10, a capacity of 40 is enough because 34 fit.
  // Otherwise each column gets its own buffer.
  char* descr = work.text_buffers[0];
  char* value = descr != nullptr ? descr + u : nullptr;
  if (descr == nullptr || u + v > work.text_capacity) {
    left = acquire_cell_buffer(work, u, CellBufferSource::kMainAllocator);
    right = acquire_cell_buffer(work, v, CellBufferSource::kMainAllocator);
    descr = left.text;
    value = right.text;
  }

  begin_table(session, "ModelInfo", nullptr, -msg::kModelInfoTitle, 0);
  define_char_column(session, "Descr", descr, u, msg::kDescriptionLabel);
  define_char_column(session, "Value", value, v, msg::kValueLabel);
  // Two name and value pairs, hence four attributes. The widths passed to the template are capped
  // at 40, while the columns keep their full widths: u = 52 is passed as 40.
  TableAttribute widths[] = {
      string_cell(kTableAttrDynamicName, table_text_string("leftwidth")), int_cell(kTableAttrDynamicValue, std::min(u, 40)),
      string_cell(kTableAttrDynamicName, table_text_string("rightwidth")), int_cell(kTableAttrDynamicValue, std::min(v, 40)),
  };
  send_table_operation(session->table, kTableOpSetDynamics, 4, widths);
  bind_report_template(session, "ModelInfo");

  // Both cells are rewritten before each add_report_row, since the columns are bound to the same
  // storage for the whole table.
  write_message_cell(descr, u, msg::kDataSetLabel);
  write_text_cell(value, v, data_set, data_set_length);
  add_report_row(session);
  write_message_cell(descr, u, msg::kDependentVariableLabel);
  write_name_cell(value, v, response);
  add_report_row(session);
  if (weight != nullptr) {
    write_message_cell(descr, u, msg::kWeightVariableLabel);
    write_name_cell(value, v, weight);
    add_report_row(session);
  }
  if (frequency != nullptr) {
    write_message_cell(descr, u, msg::kFrequencyVariableLabel);
    write_name_cell(value, v, frequency);
    add_report_row(session);
  }
  write_message_cell(descr, u, msg::kEstimationTechniqueLabel);
  write_message_cell(value, v, msg::kRemlText);
  add_report_row(session);
  write_message_cell(descr, u, msg::kDfMethodLabel);
  write_message_cell(value, v, ddfm_message);
  add_report_row(session);
  finish_report_table(session);
  // Both releases run on either path; when the label buffer was used, left and right are still in
  // their default state.
  release_cell_buffer(work, left);
  release_cell_buffer(work, right);
  return 0;
}

int write_nobs_table(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  if (options.noinfo) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const std::int32_t width = widest_message({msg::kObservationsReadLabel, msg::kObservationsUsedLabel});
  CellBuffer label = acquire_cell_buffer(work, width, CellBufferSource::kGroupPool);
  // N changes from row to row, while NobsRead and NobsUsed repeat the same totals. With 100 read
  // and 96 used, N is 100 and then 96, and both rows carry 100 and 96 in the other two columns.
  double n = 0;
  double read = static_cast<double>(results.obs_read);
  double used = static_cast<double>(results.obs_used);
  begin_table(session, "NObs", nullptr, -msg::kObservationsTitle, 0);
  define_char_column(session, "Label", label.text, width, msg::kObservationsRowLabel);
  define_double_column(session, "N", &n, msg::kNLabel);
  define_double_column(session, "NobsRead", &read, msg::kObservationsReadLabel);
  define_double_column(session, "NobsUsed", &used, msg::kObservationsUsedLabel);
  bind_report_template(session, "NObs");
  write_message_cell(label.text, width, msg::kObservationsReadLabel);
  n = read;
  add_report_row(session);
  write_message_cell(label.text, width, msg::kObservationsUsedLabel);
  n = used;
  add_report_row(session);
  finish_report_table(session);
  // The Label column is bound to this buffer, so it is released only after the table is finished.
  release_cell_buffer(work, label);
  return 0;
}

int write_dimensions_table(const StepOptions& options, GroupWork& work) {
  if (options.noinfo) return 0;
  // At least one subject is assumed, which keeps the division below valid when the count is 0.
  const std::int32_t subjects = std::max(work.subjects, 1);
  // The Z columns are given per subject when there are several: q = 30 with 10 subjects shows 3.
  // With one subject the whole q is shown under the plain label.
  const MessageValueRow rows[] = {
      {msg::kGSideParametersLabel, work.random_param_count},
      {msg::kRSideParametersLabel, work.repeated_param_count},
      {msg::kColumnsInXLabel, work.p},
      {subjects == 1 ? msg::kColumnsInZLabel : msg::kColumnsInZPerSubjectLabel, work.q / subjects},
      {msg::kSubjectsLabel, subjects},
  };
  write_message_value_table(work, "Dimensions", msg::kDimensionsTitle, "Dimensions", rows);
  return 0;
}

// The response comes first, then the continuous variables in design order, then the weight if one
// was given.
int write_simple_statistics_table(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const DesignDescription* design = work.levelization.design;
  const std::int32_t continuous = design != nullptr ? design->continuous_count : 0;
  const VariableDescriptor* response = response_descriptor(work);
  const VariableDescriptor* weight = options.weight_given ? weight_descriptor(work) : nullptr;

  // The name column must fit all variables that can get a row, so the continuous variables are
  // measured before the buffer is acquired.
  std::int32_t width = std::max(name_length(response), name_length(weight));
  for (std::int32_t i = 0; i < continuous; ++i) width = std::max(width, name_length(design->continuous[i].descriptor));
  CellBuffer name = acquire_cell_buffer(work, width, CellBufferSource::kGroupPool);

  double mean = 0, std_dev = 0, cv = 0, minimum = 0, maximum = 0;
  begin_table(session, "SimpleStatistics", nullptr, -msg::kSimpleStatisticsTitle, 0);
  define_char_column(session, "Variable", name.text, width, msg::kVariableLabel);
  define_double_column(session, "Mean", &mean, msg::kMeanLabel);
  define_double_column(session, "StdDev", &std_dev, msg::kStdDevLabel);
  define_double_column(session, "CV", &cv, msg::kCoeffOfVariationLabel);
  define_double_column(session, "Min", &minimum, msg::kMinimumLabel);
  define_double_column(session, "Max", &maximum, msg::kMaximumLabel);
  bind_report_template(session, "SimpleStatistics");
  // Copies its arguments into the bound variables and then adds the row. The CV is 100 * s / m, so
  // s = 2 and m = 8 give 25, and a negative mean gives a negative CV. A missing or zero mean, or a
  // missing deviation, makes it missing.
  auto row = [&](const VariableDescriptor* variable, double m, double s, double lo, double hi) {
    write_name_cell(name.text, width, variable);
    mean = m;
    std_dev = s;
    minimum = lo;
    maximum = hi;
    const bool no_cv = has_missing_exponent(m) || m == 0 || has_missing_exponent(s);
    cv = no_cv ? missing_value() : 100 * s / m;
    add_report_row(session);
  };

  const ResponseSums& sums = results.response_sums;
  const double n = static_cast<double>(results.obs_used);
  double response_sd = missing_value();
  // The divisor n - 1 needs at least two observations; with fewer, the deviation and with it the
  // CV stay missing. A corrected sum of squares of 36 over 10 observations gives variance 4 and
  // deviation 2.
  if (n > 1) {
    const double variance = sums.corrected_ss / (n - 1);
    response_sd = variance > kVarianceFloor ? std::sqrt(variance) : 0;
  }
  row(response, sums.mean, response_sd, sums.minimum, sums.maximum);
  const double* record = work.simple_sums;
  // Without these sums the table consists of the response row alone.
  if (record != nullptr) {
    // Each variable has kSimpleSumSlots values, the first four being mean, deviation, minimum and
    // maximum. The pointer advances with the index, so the records must be in the order of the
    // design's continuous variables.
    for (std::int32_t i = 0; i < continuous; ++i, record += kSimpleSumSlots) {
      row(design->continuous[i].descriptor, record[0], record[1], record[2], record[3]);
    }
    // After the loop the pointer stands just behind the last continuous variable, where the
    // weight's record is read. Changing the loop's stepping would shift this row too.
    if (weight != nullptr) row(weight, record[0], record[1], record[2], record[3]);
  }
  finish_report_table(session);
  release_cell_buffer(work, name);
  return 0;
}
