// Hash look-up of a row's level combination in an effect's sorted combination table, for
// tables large enough that the binary search dominates row indexing. Each thread keeps the
// hashes of the last few tables it searched; a hit is always checked against the table row.
#pragma once

#include <cstdint>

#include "design/design_description.h"

// Smallest table that gets a hash.
inline constexpr std::int32_t kHashedCombinationCount = 64;

// The table row equal to the row's levels, or -1 when the hash has no such row (the caller
// then searches the table itself).
std::int32_t find_hashed_combination(const ModelEffect& effect, const std::int32_t* row_levels);

// Forgets this thread's hash of the effect's table: the table found a row the hash missed,
// so its memory was reused for another table since the hash was built.
void drop_combination_hash(const ModelEffect& effect);
