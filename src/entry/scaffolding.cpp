// Placeholders (see scaffolding.h): they do nothing and claim nothing, so a step runs end
// to end once its statements are read.
#include "entry/scaffolding.h"

#include "parse/parse_setup.h"

int setup_by_group(ProcState*) { return 0; }
int run_data_pass(ProcState*) { return 0; }
int alloc_inference_work(ProcState*) { return 0; }
int fit_model(ProcState*) { return 1; }
int write_model_info_table(ProcState*) { return 0; }
int write_class_levels_table(ProcState*) { return 0; }
int write_nobs_table(ProcState*) { return 0; }
int write_dimensions_table(ProcState*) { return 0; }
int write_simple_statistics_table(ProcState*) { return 0; }
int write_results_tables(ProcState*) { return 0; }
int write_timing_table(ProcState*) { return 0; }
int write_output_data_set(ProcState*, int) { return 0; }
void write_constructed_effect_tables(TableManager*, DesignDescription*) {}
DesignDescription* fixed_design_of(ProcState*) { return nullptr; }
void release_levelization(LevelizationContext* context, int) { context->data_access = nullptr; }
