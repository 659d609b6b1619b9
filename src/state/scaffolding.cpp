// Placeholders (see scaffolding.h): a step runs end to end once its statements are read.
#include "state/scaffolding.h"

DesignDescription* fixed_design_of(ProcState* state) { return state->options.fixed_design; }
