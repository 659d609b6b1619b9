// Entries of C-inverse on the stored pattern of the mixed-model equations, from one selected
// inversion of the factored C per evaluation. The dense G-term and REPEATED gradients read
// their blocks of C-inverse here instead of solving C once per column.
#pragma once

#include <cstdint>
#include <vector>

struct ProcState;
namespace qor::abi {
struct MatrixObject;
}

class EquationInverseEntries {
 public:
  // Forms C- on the pattern of `c` (factored, or refactored here). 0, 100 without the object
  // or its method, or the extension's non-zero code.
  std::int32_t compute(qor::abi::MatrixObject* c);
  // The same, reporting a failure as a failed matrix call that ends the step (the code is
  // returned).
  std::int32_t compute_or_end_step(qor::abi::MatrixObject* c);

  // Element (i, j) of C- (either order), or null when C stores no entry there. Safe to call
  // from several threads at once.
  const double* find(std::int32_t i, std::int32_t j) const;

  // Orders up to this one index every element's place in a table of order^2 places.
  static constexpr std::int32_t kIndexedOrder = 1024;

 private:
  const qor::abi::MatrixObject* c_ = nullptr;
  std::vector<double> values_;  // one per stored entry of C, in C's value layout
  std::vector<std::int32_t> places_;  // order x order: the value's place, -1 unstored; or empty
};

// Column j of C- by one solve with the unit vector: x (order values) receives it; `e` is work
// of order values. 0, 100, or the extension's code.
std::int32_t solve_inverse_column(qor::abi::MatrixObject* c, std::int32_t j, std::vector<double>& e,
                                  std::vector<double>& x);
