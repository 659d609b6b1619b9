// The workers of the threaded level pass (see threaded_level_pass.h): the records they share
// with the step's thread and the merge, and what a worker does with its range of rows: reads
// them through the host's block read and tests them (or takes the chunk the step's thread
// filled), formats each stored value once with its own format instance, and keeps its levels
// in hashes of its own, nodes carved from blocks of 50, with each row's levels for the row
// store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "levelize/format_pool.h"
#include "levelize/level_pass.h"
#include "levelize/levelize_pool.h"
#include "levelize/node_key_index.h"
#include "levelize/pool_chunks.h"
#include "levelize/row_level_store.h"

namespace threaded_levels {

inline constexpr std::int32_t kKeyOffset = 64;

// One level of one variable in a worker's tree; the tree's key is the text at offset 64,
// padded with blanks to the design's largest display width.
struct ThreadLevelNode {
  void* links[2];
  std::int64_t frequency;
  std::int64_t first_seen;  // row sequence number of the first row with the level here
  double number;            // smallest raw numeric value
  std::int32_t raw_length;  // stored length of a character value (0 numeric)
  std::int32_t local_index; // the worker's count of its levels of the variable before this one
  char* text;               // smallest character value, stored behind the key
  char* key_text;           // the key itself
  char key[8];
};
static_assert(offsetof(ThreadLevelNode, key) == kKeyOffset);

// A stored value longer than eight bytes and the worker's level of it; the value runs on
// past the record.
struct StoredLevel {
  ThreadLevelNode* level;
  char value[8];
};
constexpr std::int32_t kStoredValueOffset = static_cast<std::int32_t>(offsetof(StoredLevel, value));

// Read-only description of the pass that every worker shares.
struct PassLayout {
  const DesignDescription* design;
  std::int32_t frequency_offset;           // -1 without a frequency variable
  std::vector<std::int32_t> field_offsets;  // per CLASS variable
  std::vector<std::int32_t> formatter_index;  // per CLASS variable; -1 none
  std::vector<std::uint8_t> collect;        // per CLASS variable
  // Continuous values follow the CLASS fields, 8 bytes each; a variable without a descriptor
  // reads as 0, as the row getter gives it.
  std::vector<std::int32_t> continuous_offsets;
  // Workers read their rows through this record view (the host's block read); null when the
  // step's thread reads them.
  void* view = nullptr;
  bool keep_incomplete = false;
  std::int32_t largest_width = 0;
  std::int32_t largest_length = 0;          // longest character variable
  std::int32_t node_size = 0;
};

// One of a worker's levels in the order the merge takes them: the first eight bytes of its
// text as one number (first byte highest; bytes past the display width 0), then the level.
struct SortedLevel {
  std::uint64_t prefix;
  ThreadLevelNode* level;
};

// A worker's own state for the pass.
struct LevelWorkerPass {
  const PassLayout* layout;
  ThreadFormatter* formatter;
  // Per CLASS variable: the worker's levels in the order it made them, a hash of them by
  // formatted text, and a hash of the stored values met (a number or a character value of up
  // to eight bytes held in the slot with its level, a longer one through a StoredLevel).
  std::vector<std::vector<ThreadLevelNode*>> levels;
  std::vector<std::vector<SortedLevel>> sorted;  // per CLASS variable, by sort_own_levels
  std::vector<NodeKeyIndex> by_text;
  std::vector<NodeKeyIndex> by_value;
  HostAllocator* tables = nullptr;  // the hashes' tables and the StoredLevel records
  PoolChunks stored{nullptr};
  HostNamedPool* nodes = nullptr;
  std::vector<char*> blocks;        // per CLASS variable: the current node block
  std::vector<std::int32_t> left;   // per CLASS variable: nodes left in it
  std::vector<std::int32_t> made;   // per CLASS variable: levels made so far
  // With a row store: per row entered, its sequence number and each CLASS variable's level
  // (local_index), or RowLevelStore::kLookUp for a value that went into no level.
  bool keep_codes = false;
  std::vector<std::int64_t> sequences;
  std::vector<std::int32_t> codes;
  // A worker that reads its own rows writes their local codes straight into the row store,
  // whose rows the step's thread has made, and keeps the ranges it read (first row, count).
  RowLevelStore* store = nullptr;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  // The ranges of the continuous values of the rows the worker read and kept (missing: none).
  std::vector<double> minima;
  std::vector<double> maxima;
  std::int64_t kept_rows = 0;  // rows read and kept
  // The rows read and not kept (incomplete), and per CLASS variable, then per continuous
  // variable, 1 once one of them held a value of it (as the serial pass notes them).
  std::int64_t incomplete_rows = 0;
  std::vector<std::uint8_t> value_seen;
  // After the merge: the merged level of each of the worker's levels (per CLASS variable, by
  // local_index) and the store whose rows of this worker get their codes from it; set once
  // the worker has numbered its rows.
  const std::vector<std::vector<LevelNode*>>* owned = nullptr;
  RowLevelStore* numbered_store = nullptr;
  bool rows_numbered = false;
};

// The worker's routine for one chunk: its rows read (when the pass has a view) and tested,
// their values entered as levels. 0, 1 when a node block or table could not be had, 2 when
// a value could not be formatted or the host could not deliver the rows.
std::int32_t collect_chunk_levels(LevelThreadState* worker);

// A worker's routine after its last chunk: puts its levels of every collected variable in
// `sorted` in text order (before_in_text; the same text in the order made), for the merge to
// take them in that order. Always 0.
std::int32_t sort_own_levels(LevelThreadState* worker);

// Whether a's text comes before b's in the display width w, as memcmp orders them.
inline bool before_in_text(const SortedLevel& a, const SortedLevel& b, std::size_t w) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return w > 8 && std::memcmp(a.level->key + 8, b.level->key + 8, w - 8) < 0;
}

// Per-worker hashes and node pools; false when one could not be made.
bool prepare_workers(std::vector<LevelWorkerPass>& passes, const PassLayout& layout, FormatPool* formats);
// Releases every worker's hashes and node pools.
void release_workers(std::vector<LevelWorkerPass>& passes);

}  // namespace threaded_levels
