// Sums of C's data part (and of Z'Z) over the records of one build, turned into C's finished
// rows in one go. Dense arrays hold what is cheap to keep dense: the leading corner, the rows of
// the fixed effects, and the diagonal. The other terms (the off-diagonal random pairs outside
// the corner) are logged in fixed-size chunks with a count per column (a term of the same
// position as its row's latest logged term is added to that term); at the end a counting
// sort by column, then by row, gives each row its terms in ascending columns, sized exactly,
// and equal positions are summed in one reduction. Each entry sums its terms in the order they
// arrive and only entries that received a term enter the matrices, so values and pattern are
// those of inserting every term. Every row also gets its diagonal, so that the in-place update
// and the factorization find it even for a column the data leave empty. Z'Z is the random rows
// of the same arrays, columns shifted by p.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mme/equation_records.h"
#include "mme/leading_corner.h"

class EquationSums {
 public:
  // Fixed-effect rows are kept dense up to this many cells (9 bytes each), or up to one cell
  // per record: past that a record's terms could not fill the band, below it the band takes
  // less room than the log would (16 bytes a term).
  static constexpr std::int64_t kLargestBand = std::int64_t{1} << 22;
  // Terms per chunk of the log (16 bytes each).
  static constexpr std::int64_t kChunkTerms = std::int64_t{1} << 12;

  // C of order n whose first p columns are the fixed effects, summed over `records` records.
  EquationSums(std::int32_t n, std::int32_t p, std::int64_t records = 0);

  // Element (a, b), a <= b, of C (and of Z'Z when a is a random column).
  void add(std::int32_t a, std::int32_t b, double v) {
    if (b < order_) {
      corner_.add(nullptr, a, b, v);
    } else if (a == b) {
      const std::size_t k = static_cast<std::size_t>(a - order_);
      diagonal_[k] += v;
    } else if (a < band_rows_) {
      const std::size_t k = static_cast<std::size_t>(a) * static_cast<std::size_t>(width_) + (b - order_);
      band_[k] += v;
      band_touched_[k] = 1;
    } else {
      log(a, b, v);
    }
  }

  // Gives c its rows, every row with its diagonal, and zz (when given) the rows from p on; a
  // failed call ends the step. The sums are spent.
  void finish(qor::abi::MatrixObject* c, qor::abi::MatrixObject* zz);

 private:
  struct Term {
    std::int32_t row;
    std::int32_t column;
    double value;
  };

  // A term of the position of the row's latest logged term joins that term: the position's
  // terms are still summed in arrival order, and a design whose records repeat their cells
  // one after another logs one term per run of them.
  void log(std::int32_t a, std::int32_t b, double v) {
    std::int64_t& latest = latest_term_[static_cast<std::size_t>(a)];
    if (latest >= 0) {
      Term& t = chunks_[static_cast<std::size_t>(latest / kChunkTerms)][latest % kChunkTerms];
      if (t.column == b) {
        t.value += v;
        return;
      }
    }
    if (used_ == kChunkTerms) {
      chunks_.push_back(std::unique_ptr<Term[]>(new Term[kChunkTerms]));
      used_ = 0;
    }
    latest = static_cast<std::int64_t>(chunks_.size() - 1) * kChunkTerms + used_;
    chunks_.back()[used_++] = Term{a, b, v};
    ++column_counts_[static_cast<std::size_t>(b - order_)];
  }

  LeadingCorner corner_;
  std::int32_t n_;
  std::int32_t p_;
  std::int32_t order_;  // columns below this are summed in the corner
  std::int32_t width_;  // columns at or above it
  std::int32_t band_rows_ = 0;
  std::vector<double> band_;
  std::vector<std::uint8_t> band_touched_;
  std::vector<double> diagonal_;  // columns from order_ (every diagonal enters C)
  // Logged terms in arrival order; the last chunk holds used_ of them.
  std::vector<std::unique_ptr<Term[]>> chunks_;
  std::int64_t used_ = kChunkTerms;
  std::vector<std::int64_t> column_counts_;  // logged terms by column - order_ (width_ + 1)
  std::vector<std::int64_t> latest_term_;    // by row: index of its latest logged term, or -1
};
