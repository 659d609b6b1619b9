// The Timing table of a procedure step with PERFORMANCE: seconds spent reading statements,
// in the fit and in total, and with DETAILS in each phase of the BY groups. Written once
// after the last BY group, also under NOPRINT.
#include <algorithm>

#include "host/message_names.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

struct TimingRow {
  std::int32_t message;
  double PhaseTimes::*field;
  bool details_only;
};

// Row order of the table; the OUTPUT row is shown only when an OUTPUT statement was given.
constexpr TimingRow kRows[] = {
    {msg::kReadingStatementsSection, &PhaseTimes::parse, false},
    {msg::kGroupSetupSection, &PhaseTimes::setup, true},
    {msg::kDataPassSection, &PhaseTimes::data_pass, true},
    {msg::kHypothesisPreparationSection, &PhaseTimes::hypotheses, true},
    {msg::kStartingValuesSection, &PhaseTimes::starting_values, true},
    {msg::kModelFitSection, &PhaseTimes::fit, false},
    {msg::kResultTablesSection, &PhaseTimes::tables, true},
    {msg::kOutputDataSetsSection, &PhaseTimes::output_data, true},
    {msg::kTotalSection, &PhaseTimes::total, false},
};

}  // namespace

int write_timing_table(const StepOptions& options, GroupWork& work) {
  const PerformanceRecord* performance = options.performance;
  if (performance == nullptr) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const bool details = performance->details != 0;
  const bool with_output = options.summary != nullptr && options.summary->output_statements > 0;

  // Every row shown is measured, so no row text is cut.
  std::int32_t width = widest_message(
      {msg::kReadingStatementsSection, msg::kLevelizationSection, msg::kTotalSection, msg::kModelFitSection});
  if (details) {
    width = std::max(width, widest_message({msg::kGroupSetupSection, msg::kDataPassSection, msg::kResultTablesSection,
                                            msg::kOutputDataSetsSection, msg::kHypothesisPreparationSection,
                                            msg::kStartingValuesSection}));
  }
  CellBuffer section = acquire_cell_buffer(work, width, CellBufferSource::kMainAllocator);

  double seconds = 0;
  char control = ' ';
  begin_table(session, "Timing", nullptr, -msg::kTimingTitle, 0);
  define_char_column(session, "CodeSection", section.text, width, msg::kCodeSectionLabel);
  define_double_column(session, "Time", &seconds, msg::kSecondsLabel);
  define_raw_char_column(session, "Control", kTableColumnChar1, &control, 0);
  bind_report_template(session, "Timing");
  for (const TimingRow& row : kRows) {
    if (row.details_only && !details) continue;
    if (row.message == msg::kOutputDataSetsSection && !with_output) continue;
    write_message_cell(section.text, width, row.message);
    seconds = std::max(work.phase_times.*row.field, 0.0);
    control = row.message == msg::kTotalSection ? '-' : ' ';
    add_report_row(session);
  }
  finish_report_table(session);
  release_cell_buffer(work, section);
  return 0;
}
