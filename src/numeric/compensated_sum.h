// A sum of doubles carried with the rounding of its additions (Knuth's two-sum) and, for
// products, the rounding of the product (fma): about twice the working precision, whatever the
// order of magnitude of its terms, so that a small difference of large sums keeps its digits.
// The terms' order fixes the result: add them in a fixed order for reproducible bits.
#pragma once

#include <cmath>

// Adds x to `sum`, an element of a vector whose rounding is kept in `rounding`, an element of
// another: the vector's value is sum + rounding.
inline void add_carrying(double& sum, double& rounding, double x) {
  const double t = sum + x;
  const double back = t - sum;
  rounding += (sum - (t - back)) + (x - back);
  sum = t;
}

class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    const double back = t - sum_;
    error_ += (sum_ - (t - back)) + (x - back);
    sum_ = t;
  }
  // a * b, with the product's own rounding.
  void add_product(double a, double b) {
    const double p = a * b;
    add(p);
    error_ += std::fma(a, b, -p);
  }
  // Another sum, with the rounding it carries.
  void add(const CompensatedSum& other) {
    add(other.sum_);
    error_ += other.error_;
  }
  double value() const { return sum_ + error_; }

 private:
  double sum_ = 0.0;
  double error_ = 0.0;
};
