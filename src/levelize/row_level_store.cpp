// The per-row level store (see row_level_store.h): rows are kept in fixed-size chunks so that
// recording a row never moves the rows before it.
#include "levelize/row_level_store.h"

#include <algorithm>

#include "qor/abi/large_pages.h"

// Keeps one row of integer codes per observation, class_count_ codes wide, in chunks of a
// power-of-two number of rows, so slot finds a row by shift and mask. The order is start,
// append_row for each row, number_levels once per variable (a second call would map indexes
// again), then finish. Until finish, row returns null.
void RowLevelStore::start(const ClassVariable* classes, std::int32_t class_count, std::int32_t group,
                          std::int64_t expected_rows) {
  clear();
  classes_ = classes;
  class_count_ = class_count;
  group_ = group;
  // Doubles the rows until a chunk holds at least 4 MB: 3 variables stop at shift 19, which is 6
  // MB. Without the count test, zero variables would loop forever.
  chunk_shift_ = kSmallestChunkShift;
  while (class_count_ > 0 && (std::int64_t{4} << chunk_shift_) * class_count_ < kChunkBytes) ++chunk_shift_;
  first_rows_ = expected_rows > 0 ? std::min(expected_rows, std::int64_t{1} << chunk_shift_) : kFirstChunkRows;
}

std::int32_t* RowLevelStore::append_row() {
  if (class_count_ <= 0) return nullptr;
  const std::int64_t chunk_rows = std::int64_t{1} << chunk_shift_;
  if (rows_ == capacity_) {
    // Later chunks are added only once the first is whole, as slot's arithmetic requires. By
    // default its room goes 1024, 4096, 16384 rows, up to chunk_rows; each growth moves the
    // earlier rows, so old row pointers die.
    if (capacity_ < chunk_rows) {  // the first chunk, new or grown
      const std::int64_t room = std::min(chunk_rows, capacity_ == 0 ? first_rows_ : capacity_ * 4);
      std::unique_ptr<std::int32_t[]> grown(new std::int32_t[static_cast<std::size_t>(room * class_count_)]);
      if (chunks_.empty()) {
        chunks_.push_back(std::move(grown));
      } else {
        std::copy(chunks_.front().get(), chunks_.front().get() + rows_ * class_count_, grown.get());
        chunks_.front() = std::move(grown);
      }
      capacity_ = room;
    } else {
      const auto count = static_cast<std::size_t>(chunk_rows * class_count_);
      chunks_.emplace_back(new std::int32_t[count]);
      // Past the first chunk the group is large: its chunks take huge pages.
      qor::abi::advise_large_pages(chunks_.back().get(), count * sizeof(std::int32_t));
      capacity_ += chunk_rows;
    }
  }
  std::int32_t* codes = slot(rows_++);
  // The new array is uninitialized, so a code the level pass never sets must already read as
  // kLookUp.
  std::fill(codes, codes + class_count_, kLookUp);
  return codes;
}

void RowLevelStore::number_levels(std::int32_t k, const std::vector<std::int32_t>& map) {
  if (k < 0 || k >= class_count_) return;
  const auto n = static_cast<std::int64_t>(map.size());
  for (std::int64_t r = 0; r < rows_; ++r) {
    std::int32_t& code = slot(r)[k];
    // With map {2, 0, 1}, code 0 becomes 2 and code 3 becomes kLookUp; negative codes stay as they
    // are.
    if (code >= 0) code = code < n ? map[static_cast<std::size_t>(code)] : kLookUp;
  }
}

void RowLevelStore::clear() {
  chunks_.clear();
  rows_ = 0;
  capacity_ = 0;
  ready_ = false;
  classes_ = nullptr;
  class_count_ = 0;
  group_ = -1;
}

const std::int32_t* RowLevelStore::row(const ClassVariable* classes, std::int32_t class_count, std::int32_t group,
                                       std::int64_t row) const {
  // The table is matched by address, not by content.
  if (!ready_ || classes != classes_ || class_count != class_count_ || group != group_ || row < 0 || row >= rows_) {
    return nullptr;
  }
  return slot(row);
}
