// Sums of C's data part (and of Z'Z) over the records of one build, kept in dense arrays where
// that is cheap: the leading corner, the rows of the fixed effects, and the diagonal. A pass
// over the records then makes one matrix insert per stored entry instead of one per record and
// entry; only the off-diagonal random pairs outside the corner go to the matrices directly.
// Each entry sums its terms in the order they arrive and only entries that received a term
// enter the matrices, so values and pattern are those of inserting every term.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/equation_records.h"
#include "mme/leading_corner.h"

class EquationSums {
 public:
  // Fixed-effect rows are kept dense up to this many cells (9 bytes each).
  static constexpr std::int64_t kLargestBand = std::int64_t{1} << 22;

  // C of order n whose first p columns are the fixed effects.
  EquationSums(std::int32_t n, std::int32_t p)
      : corner_(n), p_(p), order_(n < LeadingCorner::kLargestOrder ? n : LeadingCorner::kLargestOrder),
        width_(n - order_) {
    diagonal_.assign(static_cast<std::size_t>(width_), 0.0);
    diagonal_touched_.assign(static_cast<std::size_t>(width_), 0);
    const std::int32_t rows = p < order_ ? p : order_;
    if (static_cast<std::int64_t>(rows) * width_ <= kLargestBand) {
      band_rows_ = rows;
      band_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_), 0.0);
      band_touched_.assign(band_.size(), 0);
    }
  }

  // Element (a, b), a <= b, of C; also element (a - p, b - p) of zz when zz is given and a is
  // a random column.
  void add(qor::abi::MatrixObject* c, qor::abi::MatrixObject* zz, std::int32_t a, std::int32_t b, double v) {
    if (b >= order_ && a == b) {
      const std::size_t k = static_cast<std::size_t>(a - order_);
      diagonal_[k] += v;
      diagonal_touched_[k] = 1;
      return;
    }
    if (zz != nullptr && a >= p_) add_matrix_element(zz, a - p_, b - p_, v);
    if (b < order_) {
      corner_.add(c, a, b, v);
    } else if (a < band_rows_) {
      const std::size_t k = static_cast<std::size_t>(a) * static_cast<std::size_t>(width_) + (b - order_);
      band_[k] += v;
      band_touched_[k] = 1;
    } else {
      add_matrix_element(c, a, b, v);
    }
  }

  // Inserts the summed entries into c (and the random diagonal into zz).
  void flush(qor::abi::MatrixObject* c, qor::abi::MatrixObject* zz) const {
    corner_.flush(c);
    for (std::int32_t a = 0; a < band_rows_; ++a) {
      const std::size_t row = static_cast<std::size_t>(a) * static_cast<std::size_t>(width_);
      for (std::int32_t j = 0; j < width_; ++j) {
        if (band_touched_[row + j]) add_matrix_element(c, a, order_ + j, band_[row + j]);
      }
    }
    for (std::int32_t j = 0; j < width_; ++j) {
      if (!diagonal_touched_[j]) continue;
      const std::int32_t a = order_ + j;
      add_matrix_element(c, a, a, diagonal_[j]);
      if (zz != nullptr && a >= p_) add_matrix_element(zz, a - p_, a - p_, diagonal_[j]);
    }
  }

 private:
  LeadingCorner corner_;
  std::int32_t p_;
  std::int32_t order_;  // columns below this are summed in the corner
  std::int32_t width_;  // columns at or above it
  std::int32_t band_rows_ = 0;
  std::vector<double> band_;
  std::vector<std::uint8_t> band_touched_;
  std::vector<double> diagonal_;
  std::vector<std::uint8_t> diagonal_touched_;
};
