// Placeholders for routines of other subsystems that the procedure main calls; the subsystem
// that owns a routine replaces its placeholder (and deletes it from scaffolding.cpp).
#pragma once

#include "state/proc_state.h"

void write_constructed_effect_tables(TableManager* manager, DesignDescription* fixed_design);
DesignDescription* fixed_design_of(ProcState* state);
