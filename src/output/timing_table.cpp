// The Timing table of a procedure step with PERFORMANCE: seconds spent reading statements,
// in the fit and in total, and with DETAILS in each phase of the BY groups. Written once
// after the last BY group, also under NOPRINT.
#include <algorithm>

#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "state/proc_state.h"

namespace {

struct TimingRow {
  std::int32_t message;
  double PerformanceRecord::*field;
  bool details_only;
};

// Row order of the table; the OUTPUT row is shown only when an OUTPUT statement was given.
constexpr TimingRow kRows[] = {
    {701, &PerformanceRecord::parse_time, false},
    {703, &PerformanceRecord::setup_time, true},
    {704, &PerformanceRecord::data_pass_time, true},
    {710, &PerformanceRecord::hypothesis_time, true},
    {714, &PerformanceRecord::starting_values_time, true},
    {715, &PerformanceRecord::fit_time, false},
    {707, &PerformanceRecord::tables_time, true},
    {709, &PerformanceRecord::output_data_time, true},
    {713, &PerformanceRecord::total_time, false},
};
constexpr std::int32_t kOutputRow = 709;
constexpr std::int32_t kTotalRow = 713;

}  // namespace

int write_timing_table(ProcState* state) {
  const PerformanceRecord* performance = state->options.performance;
  if (performance == nullptr) return 0;
  OutputSession* session = state->work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const bool details = performance->details != 0;
  const bool with_output = state->options.summary != nullptr && state->options.summary->output_statements > 0;

  // Every row shown is measured, so no row text is cut.
  std::int32_t width = widest_message({701, 702, 713, 715});
  if (details) width = std::max(width, widest_message({703, 704, 707, 709, 710, 714}));
  CellBuffer section = acquire_cell_buffer(state->work, width, CellBufferSource::kMainAllocator);

  double seconds = 0;
  char control = ' ';
  begin_table(session, "Timing", nullptr, -700, 0);
  define_char_column(session, "CodeSection", section.text, width, 705);
  define_double_column(session, "Time", &seconds, 706);
  define_raw_char_column(session, "Control", kTableColumnChar1, &control, 0);
  bind_report_template(session, "Timing");
  for (const TimingRow& row : kRows) {
    if (row.details_only && !details) continue;
    if (row.message == kOutputRow && !with_output) continue;
    write_message_cell(section.text, width, row.message);
    seconds = std::max(performance->*row.field, 0.0);
    control = row.message == kTotalRow ? '-' : ' ';
    add_report_row(session);
  }
  finish_report_table(session);
  release_cell_buffer(state->work, section);
  return 0;
}
