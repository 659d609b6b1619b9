// The combination pass and the design's column layout: which level combinations of every
// effect occur in usable observations (kept as sorted tables), the column counts, and the
// per-column level tables of designs that carry column labels.
#pragma once

#include "levelize/levelization_context.h"

// Serial combination pass over the current BY group; fills every effect's combination count
// and table (rows crossed then nested, sorted nested part first).
void collect_level_combinations(LevelizationContext* context);

// Column counts of every effect and the design's column total.
void count_design_columns(DesignDescription* design);

// Per-column level tables of every effect (the combination table for effects without
// constructed pieces), allocated from `allocator`.
void build_column_level_tables(DesignDescription* design, HostAllocator* allocator);

// Makes the design's column names unique by appending 2, 3, ... to repeated names within
// the session's name-length limit; sets the names-altered flag when it numbered one.
void make_column_names_unique(DesignDescription* design, HostAllocator* allocator);

// Number of decimal digits of a positive value (1 for values below 10).
std::int32_t decimal_digits(std::int64_t value);
