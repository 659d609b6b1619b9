// The design row of one observation: every design column's value for the row that the
// levelization context holds, one effect's columns, and the column of a set of levels.
// Constructed pieces enter through their current column values, which the constructed-effect
// code computes for the row before these builders run.
#pragma once

#include <cstdint>

#include "design/design_description.h"

// Overwrites row[0 .. column total) for the context's design; the continuous values and
// level indexes, when given and not the context's own, are copied into the context first.
// Returns the design's effect count.
std::int32_t compute_design_row(LevelizationContext* context, const double* continuous_values,
                                const std::int32_t* level_indexes, double* row);

// Writes effect e's columns at their places in the full-width row; other entries untouched.
void compute_effect_design_row(LevelizationContext* context, std::int32_t e, double* row);

// Writes the columns of a run of split copies starting at effect e, all for the values of
// the run's first copy; a run length of 0 takes e and the split copies that follow it.
// Returns the number of columns written.
std::int32_t compute_split_effect_rows(LevelizationContext* context, std::int32_t e,
                                       std::int32_t run_length, double* row);

// Writes the CLASS-and-continuous part of effect e at `destination` (its first column, the
// block already zeroed). 1 when a column was written, 0 when none; full-rank mode: the width.
std::int32_t compute_effect_variable_columns(LevelizationContext* context, std::int32_t e,
                                             double* destination);

// Row of `combination_table` holding the levels (indexed by CLASS position); 0 without CLASS
// variables, -1 without a table, combination_count when the levels were not observed.
std::int32_t find_level_combination(const ModelEffect* effect, const std::int32_t* levels);

// Coded row of level l (n entries scaled by a) by the variable's coding kind.
void code_class_level(const ClassVariable* variable, double* row, std::int32_t l, std::int32_t n,
                      double a);

// Columns of effect e's CLASS part in full-rank mode: the product over its crossed variables
// of their level count minus 1 (the whole level count for the first crossed variable of a
// NOINT design's first effect) times the product of its nested variables' level counts.
std::int64_t full_rank_class_columns(const DesignDescription& design, std::int32_t e);

// The effect's full-rank level table: one row of its CLASS levels (crossed, then nested) per
// full-rank column, in the column order of the design row: nested combination slowest,
// crossed combination fastest, the last variable of each list fastest. A crossed variable of
// coding kind 0, 2 or 7 skips its reference level, any other kind its last level; the first
// crossed variable of a NOINT design's first effect keeps all its levels. No table (null)
// when the effect has no CLASS variable or no full-rank column. `work` holds at least 2 x the
// design's CLASS count; null: one is made for the call.
void build_full_rank_combinations(DesignDescription* design, HostAllocator* allocator, ModelEffect* effect,
                                  std::int32_t* work);
