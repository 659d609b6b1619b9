// Look-ahead of the serial level pass. At millions of levels the pass's hashes and level
// nodes are far larger than the cache, and every row's look-up would wait on memory: reading
// the stored CLASS values of the rows a little ahead of the pass through the host's block
// read, the look-ahead starts loading the hash slot each of those rows will look up, and a few
// rows later the level node the slot leads to (or, for a value not met yet, the slot of its
// probable text in the text hash). It only touches memory: the pass finds the same levels
// with it or without it.
#pragma once

#include <cstdint>
#include <vector>

#include "levelize/level_pass.h"

class RawValuePrefetch {
 public:
  // Inactive (every call does nothing) for a small group, or when the group's rows cannot be
  // read through the host's block read.
  explicit RawValuePrefetch(LevelReader& reader);
  ~RawValuePrefetch();
  RawValuePrefetch(const RawValuePrefetch&) = delete;
  RawValuePrefetch& operator=(const RawValuePrefetch&) = delete;

  // Before the pass enters row `row` (0-based within the group).
  void before_row(std::int64_t row) {
    if (view_ != nullptr || !opened_) look_ahead(row);
  }

  // Groups of fewer rows than this are not looked ahead: their hashes fit in the cache.
  static constexpr std::int64_t kLeastRows = std::int64_t{1} << 16;
  // Rows are looked ahead only while some hash of stored values has this many slots or more
  // (2 MB): smaller ones stay in the cache.
  static constexpr std::int64_t kLeastSlots = std::int64_t{1} << 17;
  // Records read ahead and kept; a block read asks for a quarter of them.
  static constexpr std::int64_t kRingRows = 4096;
  static constexpr std::int64_t kSmallestRing = 48;

 private:
  struct Field {
    std::int32_t variable;  // CLASS variable index
    std::int32_t offset;    // in the look-ahead record
    std::int32_t width;     // stored bytes
    bool numeric;
  };

  // Makes the view of the stored values; false when there is none to make.
  bool open();
  void look_ahead(std::int64_t row);
  // The record of row `row`, read ahead; null past the group's end.
  const unsigned char* record_of(std::int64_t row);
  // Whether some hash of stored values is large enough to be looked ahead.
  bool hashes_large() const;
  void touch_slots(const unsigned char* record) const;
  void touch_levels(const unsigned char* record);

  LevelReader& reader_;
  bool opened_ = false;
  void* view_ = nullptr;
  std::int64_t group_rows_ = 0;
  std::vector<Field> fields_;
  std::int32_t record_size_ = 0;
  std::int64_t ring_rows_ = kRingRows;
  std::int64_t least_slots_ = kLeastSlots;
  std::vector<unsigned char> ring_;  // ring_rows_ records, row r at r % ring_rows_
  std::int64_t read_end_ = 0;        // rows read into the ring so far
  std::vector<char> guess_;          // the probable text of a value not met yet
};

// Test hook: the least rows of a group that is looked ahead, the least slots of a hash worth it
// and the records kept (at least RawValuePrefetch::kSmallestRing), so that small fixtures run
// the look-ahead and wrap its ring; zeros restore the defaults.
void set_level_prefetch_sizes(std::int64_t least_rows, std::int64_t least_slots, std::int64_t ring_rows);
