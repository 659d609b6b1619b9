// The routines of other subsystems that the procedure main, init_proc_state and the clean-up
// call, gathered in one table so tests can script them. The default table names the real
// routines.
#pragma once

#include "state/group_outcomes.h"

struct DesignDescription;
struct GroupResults;
struct GroupWork;
struct LevelizationContext;
struct ProcState;
struct StepOptions;
struct StepStatus;
struct TableManager;

struct ProcedureNeighbours {
  void (*create_parse_context)();
  void (*parse_statements)(StepOptions& options, GroupWork& work, StepStatus& status);
  SetupResult (*setup_by_group)(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status);
  PassResult (*run_data_pass)(const StepOptions& options, GroupWork& work, GroupResults& results);
  int (*alloc_inference_work)(const StepOptions& options, GroupWork& work);
  FitOutcome (*fit_model)(ProcState* state);
  int (*write_model_info_table)(const StepOptions& options, GroupWork& work);
  int (*write_class_levels_table)(const StepOptions& options, GroupWork& work);
  int (*write_nobs_table)(const StepOptions& options, GroupWork& work, const GroupResults& results);
  int (*write_dimensions_table)(const StepOptions& options, GroupWork& work);
  int (*write_simple_statistics_table)(const StepOptions& options, GroupWork& work, const GroupResults& results);
  int (*write_results_tables)(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status);
  int (*write_timing_table)(const StepOptions& options, GroupWork& work);
  int (*write_output_data_set)(const StepOptions& options, GroupWork& work, const GroupResults& results,
                               StepStatus& status, int with_fit_statistics);
  void (*write_constructed_effect_tables)(TableManager* manager, DesignDescription* fixed_design);
  DesignDescription* (*fixed_design)(const GroupWork& work);
  int (*create_output_manager)(GroupWork& work, void* owner);
  int (*close_output_manager)(const GroupWork& work);
  void (*release_levelization)(LevelizationContext* context, int flags);
};

// The table in use.
const ProcedureNeighbours& procedure_neighbours();

// Replaces the table (tests); null restores the default one.
void set_procedure_neighbours(const ProcedureNeighbours* neighbours);

// The default table of the real routines.
const ProcedureNeighbours& default_procedure_neighbours();
