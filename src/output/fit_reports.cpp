// The output room's writers for the tables and data set the fit writes while it runs (see
// state/fit_reports.h), and the table in use.
#include "state/fit_reports.h"

#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/solution_data_set.h"

namespace {

const FitReports kWriters = {
    &write_opt_info_table,           &write_iteration_history, &end_table,
    &write_convergence_status_table, &write_cov_parms_table,   &write_parm_search_point,
    &end_parm_search_table,          &write_solution_data_set,
};
const FitReports* g_current = &kWriters;

}  // namespace

const FitReports& fit_reports() { return *g_current; }

void set_fit_reports(const FitReports* reports) { g_current = reports != nullptr ? reports : &kWriters; }
