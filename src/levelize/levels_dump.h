// The levels view of a levelized design (qor run --dump levels): each CLASS variable's
// levels in order with their frequencies and the REF level, each effect's combination table,
// the column counts and the column names, as plain text.
#pragma once

#include <string>

#include "levelize/levelization.h"

// The view of the context's design after zlev, headed by the BY group's number.
std::string format_levels_dump(const LevelizationContext& context, int group_number);

// Hands the view to the host when the runner asked for it.
void write_levels_dump(const LevelizationContext& context, int group_number);
