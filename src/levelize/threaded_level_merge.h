// The merge of the threaded level pass: the workers' levels, their rows' levels and their
// ranges of the continuous values into the reader's, each as the serial pass would have found
// them whichever rows each worker had.
#pragma once

#include <vector>

#include "levelize/raw_level_table.h"
#include "levelize/threaded_level_worker.h"

namespace threaded_levels {

// The workers' ranges of the continuous values into the reader's, as the step's thread widens
// them row by row.
void merge_ranges(LevelReader& r, const DesignDescription& d, const std::vector<LevelWorkerPass>& passes);

// Gathers every worker's levels (each worker's sorted by sort_own_levels) in text order, equal
// texts in worker order, into one level each: the summed frequency, the earliest row and the
// smallest raw value of all workers, as the serial pass finds them whichever rows each worker
// had; the levels then form the reader's tree in one pass and their first-seen keys are
// renumbered 0, 1, ... as the serial pass numbers them. `owners[t][k][i]` becomes the level of
// worker t's i-th level of k.
void merge_levels(LevelReader& r, const PassLayout& layout, std::vector<LevelWorkerPass>& passes,
                  std::vector<std::vector<std::vector<LevelNode*>>>& owners);

// A worker's routine after the merge: gives the rows it recorded the numbers of their merged
// levels in its pass's `numbered_store`, from its `owned`, and sets its `rows_numbered`.
// Always 0.
std::int32_t number_own_rows(LevelThreadState* worker);

// Gives the row store the levels of every row recorded by a worker that has not numbered its
// rows itself, as the serial pass would have.
void store_row_levels(RowLevelStore& store, const DesignDescription& d, std::vector<LevelWorkerPass>& passes,
                      const std::vector<std::vector<std::vector<LevelNode*>>>& owners);

// Every stored value the workers saw with its formatted text, for the combination pass.
RawLevelTable* collect_raw_values(const PassLayout& layout, const std::vector<LevelWorkerPass>& passes);

}  // namespace threaded_levels
