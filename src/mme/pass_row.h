// One observation of the data pass made into its utility-file record: the row levelized on
// the fixed design and on the random side, its status and entries. The step's thread makes
// rows over the group's own context and designs; a pass thread over copies of its own.
#pragma once

#include <cstdint>

struct DesignDescription;
struct LevelizationContext;
struct StepOptions;
struct SpillRow;
class RandomSide;
struct UnusedCounts;

// What the record's trailer and the sums take from the row besides its entries.
struct PassRow {
  double weight = 1.0;               // the weight the record carries
  std::int32_t repeated_level = -1;  // level of the repeated effect; -1 without REPEATED or level
  std::int32_t repeated_group = 0;   // the REPEATED GROUP= group of the row
};

// Levelizes the current row of `c` on `fixed` and on `side`'s designs and makes its status
// and entries in `row` (the trailer not yet added), its responses in `responses`. An unused
// row adds one to the counter of the first of its reasons, and where that reason is a missing
// value or an unknown level, marks the variables that hold it; `dense` holds column_total
// doubles.
PassRow make_pass_row(const StepOptions& options, LevelizationContext& c, DesignDescription& fixed, RandomSide& side,
                      bool all_file, double* dense, double* responses, UnusedCounts& unused, SpillRow& row);
