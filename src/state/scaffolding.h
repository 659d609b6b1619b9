// Placeholders for routines of other subsystems that the procedure main calls; the subsystem
// that owns a routine replaces its placeholder (and deletes it from scaffolding.cpp).
#pragma once

#include "state/proc_state.h"

DesignDescription* fixed_design_of(ProcState* state);
