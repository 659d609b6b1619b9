// The tables and the data set the fit writes while it runs: the optimization information, the
// iteration history, the convergence status, the covariance parameters of a failed fit, the
// rows of the PARMS grid search and the BLUP= data set. The output room provides the writers
// (output/fit_reports.cpp); estimation reaches them only through this table, so that it
// includes no output header. Tests may put another table in place. Each writer takes the
// fit's context (fit_context.h): the step's options, the group's work and results.
#pragma once

#include <cstdint>

#include "state/fit_context.h"

struct OutputSession;

struct FitReports {
  int (*write_opt_info_table)(const FitContext& fit);
  // The first call of a fit defines the IterHistory table and sets iter_history_open; every
  // later call adds one row.
  int (*write_iteration_history)(const FitContext& fit);
  void (*end_table)(OutputSession* session);
  int (*write_convergence_status_table)(const FitContext& fit);
  int (*write_cov_parms_table)(const FitContext& fit);
  // One ParmSearch row for a grid point (the first call also defines the table); the end of
  // the table after the last point.
  void (*write_parm_search_point)(const FitContext& fit, const double* values, std::int32_t count, double objective);
  void (*end_parm_search_table)(const FitContext& fit);
  int (*write_solution_data_set)(const FitContext& fit);
  // A catalog message handed to the output as a status text after the ConvergenceStatus table,
  // and written to the log as a note.
  void (*report_status_message)(const FitContext& fit, int catalog, int message);
};

// The table in use: the output room's writers unless a test has put another in place.
const FitReports& fit_reports();

// Puts a table in place (tests); null restores the output room's writers.
void set_fit_reports(const FitReports* reports);
