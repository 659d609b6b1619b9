// What the levelization asks of the constructed effects (implemented in effects/): the set-up
// of a design's pieces for the BY group's data, and their column labels.
#pragma once

#include <cstdint>

#include "state/levelization_context.h"

struct ConstructedEffect;

// Completes the pieces of the context's design for the BY group: columns, MULTIMEMBER level
// maps and labels, spline knots, polynomial centres and scales, LAG groups and tables, value
// vectors. 0 done; 3 percentile or knot failure, 4 unusable moments, 5 a LAG table cannot be
// built (each after its message).
int levelize_constructed_effects(LevelizationContext* context);

// The column labels of one piece from the BY group's levels; nothing for a piece that has
// labels already.
int label_constructed_effect(LevelizationContext* context, ConstructedEffect* piece);

// The same for the listed pieces of the context's design, or all of them when count is 0.
int label_constructed_effects(LevelizationContext* context, std::int32_t count, const std::int32_t* pieces);
