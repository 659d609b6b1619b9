// Placeholders for routines of other subsystems that the procedure main calls. Each does
// nothing and reports nothing; the subsystem that owns a routine replaces its placeholder
// (and deletes it from scaffolding.cpp).
#pragma once

#include "state/proc_state.h"

struct ConstructedEffect;

int write_output_data_set(ProcState* state, int with_fit_statistics);
void write_constructed_effect_tables(TableManager* manager, DesignDescription* fixed_design);
DesignDescription* fixed_design_of(ProcState* state);
int write_r_matrix_tables(ProcState* state);
int write_mme_table(ProcState* state);
int write_estimates_table(ProcState* state);
int write_contrasts_table(ProcState* state);
int process_lsmeans(ProcState* state);
