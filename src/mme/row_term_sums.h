// Sums of terms (a, b, v), a <= b, over the rows [first, end) of C and its columns [low, n): the
// positions of C that the caller keeps in no dense array of its own. Terms are logged in
// fixed-size chunks in arrival order and folded into the rows' sums (each row's positions
// ascending, each position the sum of its terms in arrival order) once the log holds as many
// terms as the sums and the rows, so that the memory held is bounded by the positions reached
// and not by the terms: a dense record adds a term per pair of its columns, at every record. A
// row whose positions fill its columns from its first one on is kept as a dense row after a
// fold (9 bytes a column against the sums' 16 a position) and takes its later terms in place,
// unlogged. Folding keeps every position's terms in arrival order, so the sums are the same
// bits however often and wherever the log is folded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class RowTermSums {
 public:
  // Terms per chunk of the log (16 bytes each).
  static constexpr std::int64_t kChunkTerms = std::int64_t{1} << 12;
  // The log is folded once it holds at least this many terms (and at least as many as the sums
  // hold and the rows number, so that folding costs a bounded share of the logging).
  static constexpr std::int64_t kFoldTerms = std::int64_t{1} << 18;

  // A position and its sum in a row's list.
  struct RowTerm {
    std::int32_t column;
    double value;
  };

  // Rows [first, end) and columns [low, n); with `join`, a term of the position of its row's
  // latest logged term is added to that term (a design whose records repeat their cells one
  // after another logs one term per run of them), at 8 bytes a row. Drops every sum.
  void reset(std::int32_t first, std::int32_t end, std::int32_t low, std::int32_t n, bool join);
  // Drops every sum, keeping the rows and columns.
  void clear();

  // Adds v at (a, b): first <= a < end, low <= b < n, a <= b.
  void add(std::int32_t a, std::int32_t b, double v) {
    const std::size_t r = static_cast<std::size_t>(a - first_);
    if (!dense_from_.empty() && b >= dense_from_[r]) {
      add_dense(r, b, v);
      return;
    }
    if (join_) {
      const std::int64_t latest = latest_[r];
      if (latest >= 0) {
        Term& t = chunks_[static_cast<std::size_t>(latest / kChunkTerms)][latest % kChunkTerms];
        if (t.column == b) {
          t.value += v;
          return;
        }
      }
    }
    if (used_ == kChunkTerms) {
      log_in_new_chunk(r, a, b, v);
      return;
    }
    if (join_) latest_[r] = static_cast<std::int64_t>(chunks_.size() - 1) * kChunkTerms + used_;
    current_[used_++] = Term{a, b, v};
  }

  // Folds the log into the sums.
  void fold();
  // Folds the log for the last time: no term follows until clear(). The rows' sums below are
  // read after it.
  void seal();

  // Positions of row a that received a term.
  std::int64_t entries(std::int32_t a) const;
  // Calls visit(column, sum) for every position of row a that received a term, columns
  // ascending.
  template <class Visit>
  void visit_row(std::int32_t a, Visit&& visit) const {
    const std::size_t r = static_cast<std::size_t>(a - first_);
    if (!kept_starts_.empty()) {
      for (std::int64_t k = kept_starts_[r]; k < kept_starts_[r + 1]; ++k) visit(kept_[k].column, kept_[k].value);
    }
    if (dense_from_.empty() || dense_from_[r] >= n_) return;
    const DenseRow& d = dense_[r];
    const std::int32_t from = dense_from_[r];
    for (std::int32_t j = 0; j < n_ - from; ++j) {
      if (d.touched[j]) visit(from + j, d.values[j]);
    }
  }
  // Frees row a's dense row, once it has been read.
  void release_row(std::int32_t a);

 private:
  struct Term {
    std::int32_t row;
    std::int32_t column;
    double value;
  };
  struct DenseRow {
    std::unique_ptr<double[]> values;  // columns from the row's dense_from_ to n
    std::unique_ptr<std::uint8_t[]> touched;
  };
  // A row of at least this many positions that take as much room as its dense row (16 bytes
  // each against 9 a column, from its first column on) becomes dense.
  static constexpr std::int64_t kLeastDenseRow = 64;
  // A row with at least this many terms in a fold (and an eighth of the columns) is summed
  // through a dense row of the columns instead of sorted: linear in its terms.
  static constexpr std::int64_t kDenseRowTerms = 256;

  void add_dense(std::size_t r, std::int32_t b, double v) {
    DenseRow& d = dense_[r];
    const std::size_t k = static_cast<std::size_t>(b - dense_from_[r]);
    d.values[k] += v;
    d.touched[k] = 1;
  }
  // Logs a term when the last chunk is full: folds the log first when it has grown to
  // fold_at_ (the term then goes to its row's dense row when the fold made one).
  void log_in_new_chunk(std::size_t r, std::int32_t a, std::int32_t b, double v);
  std::int64_t logged() const {
    return chunks_.empty() ? 0 : static_cast<std::int64_t>(chunks_.size() - 1) * kChunkTerms + used_;
  }
  // Sums a row's terms by column through the dense scratch row, in arrival order, and leaves
  // the distinct columns ascending at the front; returns their count.
  std::int64_t sum_through_scratch(RowTerm* terms, std::int64_t count);
  // Makes row r, whose kept positions are `terms` (count of them, ascending), a dense row.
  void make_dense(std::size_t r, const RowTerm* terms, std::int64_t count);

  std::int32_t first_ = 0;
  std::int32_t end_ = 0;
  std::int32_t low_ = 0;
  std::int32_t n_ = 0;
  bool join_ = false;
  // The log: its last chunk holds `used_` terms.
  std::vector<std::unique_ptr<Term[]>> chunks_;
  std::int64_t used_ = kChunkTerms;
  Term* current_ = nullptr;  // the last chunk
  std::vector<std::int64_t> latest_;  // by row, with `join`: its latest logged term, or -1
  std::int64_t fold_at_ = kFoldTerms;
  // The folded sums: row r's positions at [kept_starts_[r], kept_starts_[r + 1]) of kept_.
  std::vector<std::int64_t> kept_starts_;
  std::unique_ptr<RowTerm[]> kept_;
  // Dense rows (both empty until a row turns dense): by row, its first dense column (n for
  // none) and its dense row.
  std::vector<std::int32_t> dense_from_;
  std::vector<DenseRow> dense_;
  // The fold's dense scratch row over the columns (sums and marks), while a fold needs it.
  std::unique_ptr<double[]> scratch_;
  std::unique_ptr<std::uint8_t[]> scratch_marked_;
};
