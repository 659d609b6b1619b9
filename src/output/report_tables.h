// The report tables of a BY group and of a step: model information before the fit, the
// optimization report during it, covariance parameters, fit statistics, ranks and sparsity
// after it, and the Timing table after the last BY group. Each writer takes the parts of the
// step it reads (the options, the BY group's work and results, the step status where a refused
// row raises it, or the fit's context) and writes through the group's output session; a failed
// table operation ends the step.
#pragma once

#include <cstdint>

struct FitContext;
struct GroupResults;
struct GroupWork;
struct StepOptions;
struct StepStatus;


// Before the fit (the procedure main tests NOPRINT; the writers test the rest).
int write_model_info_table(const StepOptions& options, GroupWork& work);
int write_class_levels_table(const StepOptions& options, GroupWork& work);
int write_nobs_table(const StepOptions& options, GroupWork& work, const GroupResults& results);
int write_dimensions_table(const StepOptions& options, GroupWork& work);
int write_simple_statistics_table(const StepOptions& options, GroupWork& work, const GroupResults& results);

// During the fit (called by the fit driver, the EM iterations, the grid search and the solvers).
int write_opt_info_table(const FitContext& fit);
int write_iteration_history(const FitContext& fit);
int write_parm_search_row(const FitContext& fit);
// One ParmSearch row for a grid point of the PARMS search (the first call also defines the
// table): the point's values and objective are stored where the table's columns read them.
void write_parm_search_point(const FitContext& fit, const double* values, std::int32_t count, double objective);
// Ends the ParmSearch table after the last grid point, when it is open.
void end_parm_search_table(const FitContext& fit);
int write_convergence_status_table(const FitContext& fit);

// After a successful fit.
int write_results_tables(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status);
int write_overall_anova_table(const StepOptions& options, GroupWork& work, const GroupResults& results);
int write_cov_parms_table(const FitContext& fit);
int write_fit_statistics_table(const StepOptions& options, GroupWork& work, const GroupResults& results);
// ParameterEstimates (MODEL SOLUTION), SolutionR (RANDOM SOLUTION) and Tests3 (TEST statements).
int write_parameter_estimates_table(const StepOptions& options, GroupWork& work, const GroupResults& results);
int write_random_solution_table(const StepOptions& options, GroupWork& work, const GroupResults& results);
// MMEq (MMEQ): the mixed-model equations [M | r] as a dense table.
int write_mme_table(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status);
// R, RCorr, CholR, InvR and InvCholR (REPEATED R=, RCORR=, RC=, RI=, RCI=) of the listed subjects.
int write_r_matrix_tables(const StepOptions& options, GroupWork& work, const GroupResults& results);
int write_type_tests_tables(const StepOptions& options, GroupWork& work, const GroupResults& results);
// Estimates (ESTIMATE), Contrasts (CONTRAST) and the LS-means tables (LSMEANS): LSMeans,
// Diffs and Slices with the Coef tables of their E options.
int write_estimates_table(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status);
int write_contrasts_table(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status);
int process_lsmeans(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status);

// Counts of the mixed-model equations that the sparsity table shows.
struct EquationsSparsity {
  std::int32_t order;            // order of the equations
  std::int32_t stored_elements;  // elements stored in the sparse factor's pattern
  double packed_size;            // order (order + 1) / 2
};
// The counts of the group's mixed-model equations; false when they are not built.
bool read_equations_sparsity(const GroupWork& work, EquationsSparsity* sparsity);
int write_ranks_table(GroupWork& work, const GroupResults& results);
int write_sparsity_table(GroupWork& work, const EquationsSparsity& sparsity);

// After the last BY group, with PERFORMANCE.
int write_timing_table(const StepOptions& options, GroupWork& work);

// Replaces the UN blocks of `values` (RANDOM terms, then the REPEATED term, laid out as in the
// current covariance-parameter vector) by L L' of the packed factors they hold.
void expand_un_blocks(const StepOptions& options, const GroupWork& work, double* values);
// L L' in place of a packed lower-triangular factor L of order t (rows of i(i+1)/2 + j).
void multiply_factor_by_transpose(double* packed, std::int32_t order);
