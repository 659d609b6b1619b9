// The level pass: one read of the BY group that collects, per CLASS variable, the distinct
// formatted values (levels) in a host level tree with their smallest raw value, summed
// frequency and first-seen order, and per continuous variable the observed range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "levelize/node_key_index.h"
#include "levelize/levelization.h"
#include "levelize/pool_chunks.h"
#include "levelize/row_access.h"
#include "levelize/row_level_store.h"

// One level of one CLASS variable; the host tree reads the key at kLevelKeyOffset.
struct LevelNode {
  void* links[3];           // host tree links; after host_tree_to_list links[0] is the next node
  union {
    double number;          // numeric variable: the smallest raw value seen
    char* text;             // character variable: copy of the smallest stored value (or null)
  } raw;
  std::int32_t raw_length;  // stored length of the character value (0 numeric)
  std::int32_t reserved;
  std::int64_t frequency;   // summed frequency weights of the rows with this level
  std::int64_t first_seen;  // grows with the position of the first row that had it
  char key[8];              // formatted value as fetched, display width bytes (node is larger)
};
inline constexpr std::int32_t kLevelKeyOffset = 56;
static_assert(offsetof(LevelNode, raw) == 24);
static_assert(offsetof(LevelNode, raw_length) == 32);
static_assert(offsetof(LevelNode, frequency) == 40);
static_assert(offsetof(LevelNode, first_seen) == 48);
static_assert(offsetof(LevelNode, key) == kLevelKeyOffset);

// A stored value met before and the level its formatted text went to: a repeated value finds
// its level without being formatted. Its key (8 bytes of a number, the stored bytes of a
// character value) runs on past the record.
struct RawLevelEntry {
  LevelNode* level;
  unsigned char key[8];
};
inline constexpr std::int32_t kRawKeyOffset = 8;
static_assert(offsetof(RawLevelEntry, key) == kRawKeyOffset);

// The record of one pass; it and everything it allocates live in its private pool.
struct LevelReader {
  HostAllocator* pool;
  std::int32_t key_offset;        // always kLevelKeyOffset
  std::int32_t node_size;         // widest display width + 63
  std::int32_t* level_counts;     // per CLASS variable
  void** level_trees;             // per CLASS variable: host tree root
  double* minima;                 // per continuous variable
  double* maxima;
  std::int32_t numeric_count;
  std::int32_t character_count;
  std::int32_t* numeric_list;     // design positions of the numeric CLASS variables
  std::int32_t* character_list;   // design positions of the character CLASS variables
  std::int32_t* collect_flags;    // 1: collect this variable's levels
  double* continuous_values;      // the current row
  char** formatted_buffers;       // per CLASS variable, display width bytes
  double* numeric_raw;            // per numeric CLASS variable
  StoredText* character_raw;      // per character CLASS variable
  LevelizationContext* owner;
  PoolChunks nodes;               // level nodes and raw-value copies, carved from the pool
  NodeKeyIndex* key_indexes;      // per CLASS variable: the level nodes met so far, by formatted text
  NodeKeyIndex* raw_indexes;      // per CLASS variable: level nodes (stored values of up to eight
                                  // bytes) or RawLevelEntry records, by stored value
  std::int32_t* raw_slots;        // per CLASS variable: its place in numeric_raw or character_raw
  RowLevelStore* row_store;       // when set, the pass records each row's level nodes here
  std::uint8_t* value_seen;       // per CLASS variable, then per continuous variable: 1 once an
                                  // incomplete row of the pass held a value of it
  std::int64_t complete_rows;     // rows of the pass with every value (-1: not counted)
  std::int64_t incomplete_rows;   // and rows without
  LevelNode** new_levels;         // per CLASS variable: levels of the serial pass held only by the
                                  // text hash so far, chained through links[0]; sorted into the
                                  // tree once, at the end of the pass
};

// Creates the reader for the context's design, resolving each CLASS variable's display width
// (0 -> 16, -1 -> the format's or default width), its buffer offset and a REF of 0 (-> LAST).
LevelReader* create_level_reader(LevelizationContext* context);

// Runs the pass over the current BY group (the threaded pass when the context asks for one
// and it succeeds); either pass records every row's levels in the row store when it is set.
void levelize_rows(LevelReader* reader);

// The rows of the current BY group that a pass's progress notes count toward (0 when the host
// does not say).
std::int64_t group_rows_for_progress(const LevelizationContext& c);

// Enters the current row; `spare` survives between calls. 1 when the row was used. With a row
// store, the row's codes are each variable's level-node first-seen number (kLookUp for a value
// that went into no level, and for every value of a row that was not used).
int collect_row_levels(LevelReader* reader, LevelNode** spare);

// The frequency weight of a row: 1 without a frequency variable, else 0 for missing, below 1
// or above 2^63, otherwise the integer part.
std::int64_t frequency_weight(const DesignDescription& design);
// The same rule for a frequency value read earlier.
std::int64_t frequency_weight(double frequency);

// Releases the reader and its pool.
void destroy_level_reader(LevelReader* reader);
