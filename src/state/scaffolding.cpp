// Placeholders (see scaffolding.h): they do nothing and claim nothing, so a step runs end
// to end once its statements are read.
#include "state/scaffolding.h"

int write_output_data_set(ProcState*, int) { return 0; }
void write_constructed_effect_tables(TableManager*, DesignDescription*) {}
DesignDescription* fixed_design_of(ProcState* state) { return state->options.fixed_design; }
int write_r_matrix_tables(ProcState*) { return 0; }
int write_mme_table(ProcState*) { return 0; }
int write_estimates_table(ProcState*) { return 0; }
int write_contrasts_table(ProcState*) { return 0; }
int process_lsmeans(ProcState*) { return 0; }
