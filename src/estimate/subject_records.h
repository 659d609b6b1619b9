// One subject's records in a group as the passes of the REPEATED derivatives read them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "mme/repeated_record_store.h"

// The t records of a subject from record `first`: its design entries scaled by sqrt(w) under
// WEIGHT (`columns`, `values`, record j's from starts[j], starts[t] one past the last), the
// residual sqrt(w) (y - x b) of the whole solution and, with kFixedResidual, that of its first
// p (fixed-effects) columns, from the responses less their shifts and `solution` less the shift
// (solution_less_shift in mme/mixed_model_equations.h), and the records' levels. Returns
// whether the levels are 0 .. t-1 in order (the record set carries every level of the block in
// order when t is the block's order).
template <bool kFixedResidual>
inline bool read_subject_records(const RepeatedRecords& records, std::int64_t first, std::int32_t t, bool weighted,
                                 const double* solution, std::int32_t p, std::int32_t* starts,
                                 std::vector<std::int32_t>& columns, std::vector<double>& values, double* residual,
                                 double* fixed_residual, std::int32_t* levels) {
  bool in_order = true;
  columns.clear();
  values.clear();
  for (std::int32_t j = 0; j < t; ++j) {
    const std::int64_t r = first + j;
    const double f = weighted ? std::sqrt(records.weight(r)) : 1.0;
    const std::int32_t entries = records.entries(r);
    const std::int32_t* record_columns = records.columns(r);
    const double* record_values = records.values(r);
    double fitted = 0.0, fixed_fitted = 0.0;
    starts[j] = static_cast<std::int32_t>(columns.size());
    for (std::int32_t e = 0; e < entries; ++e) {
      const double part = record_values[e] * solution[record_columns[e]];
      fitted += part;
      if constexpr (kFixedResidual) {
        if (record_columns[e] < p) fixed_fitted += part;
      }
      columns.push_back(record_columns[e]);
      values.push_back(f * record_values[e]);
    }
    residual[j] = f * (records.response(r, true) - fitted);
    if constexpr (kFixedResidual) fixed_residual[j] = f * (records.response(r, true) - fixed_fitted);
    levels[j] = records.level(r);
    if (levels[j] != j) in_order = false;
  }
  starts[t] = static_cast<std::int32_t>(columns.size());
  return in_order;
}

// The residual sqrt(w) (y - x b) of record r under the whole solution, `solution` less the
// shift as above.
inline double record_residual(const RepeatedRecords& records, std::int64_t r, bool weighted, const double* solution) {
  const std::int32_t entries = records.entries(r);
  const std::int32_t* columns = records.columns(r);
  const double* values = records.values(r);
  double fitted = 0.0;
  for (std::int32_t e = 0; e < entries; ++e) fitted += values[e] * solution[columns[e]];
  return (weighted ? std::sqrt(records.weight(r)) : 1.0) * (records.response(r, true) - fitted);
}

// Adds e e' of a subject's n records from `first` (in level order) into the n x n `sum`;
// `residual` (n entries) receives e.
inline void add_residual_products(const RepeatedRecords& records, std::int64_t first, std::int32_t n, bool weighted,
                                  const double* solution, double* residual, double* sum) {
  for (std::int32_t j = 0; j < n; ++j) residual[j] = record_residual(records, first + j, weighted, solution);
  for (std::int32_t a = 0; a < n; ++a) {
    const double ea = residual[a];
    double* row = sum + static_cast<std::size_t>(a) * n;
    for (std::int32_t b = 0; b < n; ++b) row[b] += ea * residual[b];
  }
}
