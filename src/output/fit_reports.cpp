// The output room's writers for the tables and data set the fit writes while it runs (see
// state/fit_reports.h), and the table in use.
#include "state/fit_reports.h"

#include "host/host_ops.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/solution_data_set.h"
#include "state/group_work.h"

namespace {

// The text goes to the table system as the status text that follows the ConvergenceStatus
// table, and to the log as a note: it reports how the fit ended, not an error of the step.
void report_status_message(const FitContext& fit, int catalog, int message) {
  char text[512];
  const std::int32_t length = host_format_message(text, sizeof text, catalog, message);
  if (length <= 0 || fit.work.output_session == nullptr) return;
  report_status_text(fit.work.output_session, length, text, 99, -1);
}

const FitReports kWriters = {
    &write_opt_info_table,           &write_iteration_history, &end_table,
    &write_convergence_status_table, &write_cov_parms_table,   &write_parm_search_point,
    &end_parm_search_table,          &write_solution_data_set, &report_status_message,
};
const FitReports* g_current = &kWriters;

}  // namespace

const FitReports& fit_reports() { return *g_current; }

void set_fit_reports(const FitReports* reports) { g_current = reports != nullptr ? reports : &kWriters; }
