// The per-row level store of a BY group: the level pass (serial or threaded) records, for every row it
// reads, which level node each CLASS value went to; once the levels are numbered the codes
// become level indexes, and the later passes over the group (combinations, data pass) take
// each row's levels from here instead of formatting and looking the values up again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ClassVariable;

class RowLevelStore {
 public:
  // A code the later passes cannot use: the row's levels are looked up as before.
  static constexpr std::int32_t kLookUp = -2;

  // Starts recording for `class_count` variables of the table `classes` in BY group `group`.
  // `expected_rows` (0: not known) is the rows the pass will record: the first chunk is then
  // made that size (up to a whole chunk) at once instead of growing from a small one.
  void start(const ClassVariable* classes, std::int32_t class_count, std::int32_t group,
             std::int64_t expected_rows = 0);

  // The codes of the next row, every one kLookUp until the level pass sets it; good until the
  // next append_row.
  std::int32_t* append_row();

  // The codes of row `row` (0-based, below rows()) for the level pass to set; null outside.
  std::int32_t* codes_of(std::int64_t row) { return row >= 0 && row < rows_ ? slot(row) : nullptr; }

  // Replaces variable k's recorded codes (first-seen numbers of its levels) by level indexes:
  // code c becomes map[c]; codes outside the map become kLookUp.
  void number_levels(std::int32_t k, const std::vector<std::int32_t>& map);

  // Makes the codes available to the later passes.
  void finish() { ready_ = rows_ > 0; }

  // Drops every code (nothing is served until the next start and finish).
  void clear();

  // The level indexes of row `row` (0-based within the pass) for the variable table `classes`
  // of BY group `group`, or null when the store cannot serve that row.
  const std::int32_t* row(const ClassVariable* classes, std::int32_t class_count, std::int32_t group,
                          std::int64_t row) const;

  std::int64_t rows() const { return rows_; }

 private:
  // Rows per chunk: 2^chunk_shift_, chosen so that a chunk is about 4 MB (whole huge pages).
  // The first chunk starts with room for the expected rows, or for kFirstChunkRows rows, and
  // grows (copied) to the whole chunk, so that a small group touches a few pages, not 4 MB.
  static constexpr int kSmallestChunkShift = 12;
  static constexpr std::int64_t kChunkBytes = std::int64_t{4} << 20;
  static constexpr std::int64_t kFirstChunkRows = 1024;

  std::int32_t* slot(std::int64_t row) const {
    return chunks_[static_cast<std::size_t>(row >> chunk_shift_)].get() +
           (row & ((std::int64_t{1} << chunk_shift_) - 1)) * class_count_;
  }

  int chunk_shift_ = kSmallestChunkShift;
  const ClassVariable* classes_ = nullptr;
  std::int32_t class_count_ = 0;
  std::int32_t group_ = -1;
  bool ready_ = false;
  std::int64_t rows_ = 0;
  std::int64_t capacity_ = 0;  // rows the chunks have room for
  std::int64_t first_rows_ = kFirstChunkRows;  // the first chunk's room when it is made
  std::vector<std::unique_ptr<std::int32_t[]>> chunks_;  // fixed-size blocks: no copies on growth
};
