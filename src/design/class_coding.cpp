// Coded rows of CLASS levels for full-rank columns: deviation (0), reference (2), powers (4),
// thermometer (7), scaled thermometer (9), and the rows of the variable's coding matrix.
#include <cmath>

#include "design/design_row.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/dataset.h"

void code_class_level(const ClassVariable* v, double* row, std::int32_t l, std::int32_t n, double a) {
  if (n <= 0) return;
  for (std::int32_t i = 0; i < n; ++i) row[i] = 0.0;
  const std::int32_t r = v->ref;
  switch (v->coding_kind) {
    case 0:
    case 2:
      if (l < r) row[l] = a;
      else if (l > r) row[l - 1] = a;
      else if (v->coding_kind == 0) for (std::int32_t i = 0; i < n; ++i) row[i] = -a;
      return;
    case 4: {
      const double d = v->descriptor != nullptr && v->descriptor->type == 1 && v->raw_values != nullptr
                           ? v->raw_values[l].number
                           : static_cast<double>(l + 1);
      if (is_missing(d)) {
        for (std::int32_t i = 0; i < n; ++i) row[i] = missing_value();
        return;
      }
      if (d == 0.0) return;
      for (std::int32_t i = 0; i < n; ++i) row[i] = std::pow(d, i + 1) * a;
      return;
    }
    case 7:
      for (std::int32_t i = 0; i < l && i < n; ++i) row[i] = a;
      return;
    case 9: {
      const double m = n + 1.0;
      const double b = a * std::sqrt(1.5 * m / (m * m - 1.0));
      for (std::int32_t i = 0; i < n; ++i) row[i] = i < l ? b : -b;
      return;
    }
    default:
      if (v->coding_matrix == nullptr) return;
      for (std::int32_t i = 0; i < n; ++i) row[i] = a * v->coding_matrix[static_cast<std::int64_t>(l) * n + i];
  }
}
