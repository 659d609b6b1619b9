// A block of L rows over the design columns: the hypothesis of a Type III test, of a
// CONTRAST or ESTIMATE statement or the coefficients of LS-means.
#pragma once

#include <cstdint>

struct DesignDescription;

struct LMatrix {
  DesignDescription* design;
  std::int32_t rows;
  double* coefficients;  // rows x columns by rows; null when there are no rows
};
