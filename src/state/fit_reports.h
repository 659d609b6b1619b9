// The tables and the data set the fit writes while it runs: the optimization information, the
// iteration history, the convergence status, the covariance parameters of a failed fit, the
// rows of the PARMS grid search and the BLUP= data set. The output room provides the writers
// (output/fit_reports.cpp); estimation reaches them only through this table, so that it
// includes no output header. Tests may put another table in place.
#pragma once

#include <cstdint>

struct OutputSession;
struct ProcState;

struct FitReports {
  int (*write_opt_info_table)(ProcState* state);
  // The first call of a fit defines the IterHistory table and sets iter_history_open; every
  // later call adds one row.
  int (*write_iteration_history)(ProcState* state);
  void (*end_table)(OutputSession* session);
  int (*write_convergence_status_table)(ProcState* state);
  int (*write_cov_parms_table)(ProcState* state);
  // One ParmSearch row for a grid point (the first call also defines the table); the end of
  // the table after the last point.
  void (*write_parm_search_point)(ProcState* state, const double* values, std::int32_t count, double objective);
  void (*end_parm_search_table)(ProcState* state);
  int (*write_solution_data_set)(ProcState* state);
  // A catalog message handed to the output as a status text after the ConvergenceStatus table,
  // and written to the log as a note.
  void (*report_status_message)(ProcState* state, int catalog, int message);
};

// The table in use: the output room's writers unless a test has put another in place.
const FitReports& fit_reports();

// Puts a table in place (tests); null restores the output room's writers.
void set_fit_reports(const FitReports* reports);
