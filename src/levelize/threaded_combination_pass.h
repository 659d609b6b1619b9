// The combination pass on worker threads: the step's thread indexes every counted
// observation and hands chunks of level vectors to idle workers; each worker keeps the
// distinct keys of every effect in ordered trees of its own; after the last row the step's
// thread merges the workers' sorted keys into one sorted list per effect.
#pragma once

#include <cstdint>
#include <vector>

#include "levelize/levelization.h"

// Runs the pass on the context's workers when the design's level pass ran threaded (only
// the first design of a BY group), some effect has CLASS variables and the row store does not
// hold the rows' levels. true when `keys`
// holds, per effect, its distinct keys (nested levels, then crossed) in ascending order,
// class_count values each, and each effect its combination count; false when threads were
// not used or a worker failed (messages issued, the design's worst severity raised to 1012):
// the caller then runs the serial pass.
bool collect_combinations_threaded(LevelizationContext* context, std::vector<std::vector<std::int32_t>>* keys);

// Test hooks: the rows per chunk of the combination pass (0: the rule decides); whether the
// pass runs on the workers even when the row store holds the rows' levels (off by default:
// the serial pass then reads them from the store).
void set_combination_chunk_rows(std::int32_t rows);
void set_combination_threads_with_stored_levels(bool on);
