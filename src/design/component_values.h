// Column values of constructed-effect pieces for the row the levelization context holds, and
// the inverse level maps of MULTIMEMBER and COLLECTION pieces.
#pragma once

#include <cstdint>

#include "design/design_description.h"
#include "state/levelization_context.h"

// Recomputes the piece's values for the current row (for a continuation piece, those of its
// group's first piece, once per row through row_done).
void compute_component_vector(LevelizationContext* context, ConstructedEffect* piece);

// The [member][column] level maps of every MULTIMEMBER and COLLECTION piece of the design (the
// main allocator when `allocator` is null). 0 done; 1 when a map would be empty.
int build_component_column_maps(HostAllocator* allocator, DesignDescription* design);

