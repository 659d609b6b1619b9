// The combination pass and the design's column layout: which level combinations of every
// effect occur in usable observations (kept as sorted tables), the column counts, and the
// per-column level tables of designs that carry column labels.
#pragma once

#include <vector>

#include "levelize/levelization.h"
#include "levelize/ordered_tree.h"

// Key nodes of the combination trees: the tree's node header, then the key.
inline constexpr std::int32_t kCombinationKeyOffset = static_cast<std::int32_t>(sizeof(OrderedTreeNode));

// The observations the combination pass counts, indexed one after the other: each call to
// next() leaves the context's row_levels for the next counted observation (1), or ends (0).
class CombinationRowReader {
 public:
  explicit CombinationRowReader(LevelizationContext* context);
  int next();

 private:
  LevelizationContext* context_;
  bool fetch_response_;
  bool keep_incomplete_;
  std::vector<double> responses_;
  double weight_ = 0;
  double frequency_ = 0;
};

// The effect's combination key of a row (nested levels, then crossed); true when a level
// in it is unknown (negative).
bool fill_combination_key(const ModelEffect& effect, const std::int32_t* row_levels, std::int32_t* key);

// Serial combination pass over the current BY group; fills every effect's combination count
// and table (rows crossed then nested, sorted nested part first).
void collect_level_combinations(LevelizationContext* context);

// Column counts of every effect and the design's column total; in full-rank mode an effect's
// CLASS part has its full-rank columns instead of one per observed combination.
void count_design_columns(DesignDescription* design);

// Per-column level tables of every effect (the combination table for effects without
// constructed pieces), allocated from `allocator`. In full-rank mode every effect with CLASS
// variables first gets its full-rank table, which stands in for the combination table.
void build_column_level_tables(DesignDescription* design, HostAllocator* allocator);

// Makes the design's column names unique by appending 2, 3, ... to repeated names within
// the session's name-length limit; sets the names-altered flag when it numbered one.
void make_column_names_unique(DesignDescription* design, HostAllocator* allocator);

// Number of decimal digits of a positive value (1 for values below 10).
std::int32_t decimal_digits(std::int64_t value);
