// Column values of constructed-effect pieces for the row the levelization context holds, the
// columns a piece occupies for that row, and the inverse level maps of MULTIMEMBER and
// COLLECTION pieces.
#pragma once

#include <cstdint>

#include "design/design_description.h"
#include "state/levelization_context.h"

// Recomputes the piece's values for the current row (for a continuation piece, those of its
// group's first piece, once per row through row_done).
void compute_component_vector(LevelizationContext* context, ConstructedEffect* piece);

// The piece's non-zero columns for the current row into `columns`; their number, or -1 for a
// LAG piece whose column is unknown and for SPLINE and POLYNOMIAL pieces. `marks` holds one
// byte per column of a MULTIMEMBER piece. Call before the values of the row are computed.
std::int32_t find_component_active_columns(LevelizationContext* context, const ConstructedEffect* piece,
                                           std::int32_t* columns, std::uint8_t* marks);

// The [member][column] level maps of every MULTIMEMBER and COLLECTION piece of the design (the
// main allocator when `allocator` is null). 0 done; 1 when a map would be empty.
int build_component_column_maps(HostAllocator* allocator, DesignDescription* design);

// Frees those maps through `allocator` and clears them.
void free_component_column_maps(HostAllocator* allocator, DesignDescription* design);
