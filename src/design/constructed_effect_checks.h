// Whether the effects of a design combine constructed-effect pieces in a way that LS-means
// rows can be built for: several pieces only when all are SPLINE or POLYNOMIAL; a LAG piece,
// or a MULTIMEMBER piece with NOEFFECT, only as an effect of its own.
#pragma once

#include <cstdint>

struct DesignDescription;

// 1 at the first effect that breaks the rules (after the message of the broken rule, or of a
// piece of an unknown kind, unless `quiet`); 0 otherwise. `skip` non-zero: 0 at once.
int check_constructed_effects(const DesignDescription* design, int quiet, int skip);
