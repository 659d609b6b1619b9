// Sums of the elements among the first columns of C (the fixed effects first) kept in a packed
// triangle during a build, so that a pass over the records makes one matrix insert per entry
// instead of one per record. Each entry sums its terms in the order they arrive, as the inserts
// would, and only entries that received a term enter C: values and pattern stay the same.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/equation_records.h"
#include "numeric/packed_index.h"

class LeadingCorner {
 public:
  static constexpr std::int32_t kLargestOrder = 512;

  explicit LeadingCorner(std::int32_t columns) : order_(columns < kLargestOrder ? columns : kLargestOrder) {
    const std::size_t size = static_cast<std::size_t>(order_) * (order_ + 1) / 2;
    sums_.assign(size, 0.0);
    touched_.assign(size, 0);
  }

  // Element (a, b), a <= b: summed here when b is inside the corner, else inserted into c.
  void add(qor::abi::MatrixObject* c, std::int32_t a, std::int32_t b, double v) {
    if (b >= order_) {
      add_matrix_element(c, a, b, v);
      return;
    }
    const std::size_t k = at(a, b);
    sums_[k] += v;
    touched_[k] = 1;
  }

  std::int32_t order() const { return order_; }
  // Whether (a, b), a <= b < order(), received a term, and its sum.
  bool entered(std::int32_t a, std::int32_t b) const { return touched_[at(a, b)] != 0; }
  double sum(std::int32_t a, std::int32_t b) const { return sums_[at(a, b)]; }

  // Inserts the summed entries into c.
  void flush(qor::abi::MatrixObject* c) const {
    for (std::int32_t b = 0; b < order_; ++b) {
      for (std::int32_t a = 0; a <= b; ++a) {
        if (touched_[at(a, b)]) add_matrix_element(c, a, b, sums_[at(a, b)]);
      }
    }
  }

 private:
  static std::size_t at(std::int32_t a, std::int32_t b) { return packed_lower_index(b, a); }

  std::int32_t order_;
  std::vector<double> sums_;
  std::vector<std::uint8_t> touched_;
};
