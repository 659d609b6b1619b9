// Numeric LDL' factorization with pivot dropping over a SymbolicAnalysis, its solves and its
// selected inverse. A pivot d_k <= tol x |c_kk| is dropped: row and column k of the factor are
// zero, 1/d_k is taken as 0, so solves and inverses are those of a generalized inverse.
#pragma once

#include <cstdint>
#include <vector>

#include "symbolic_analysis.h"

namespace qor::matrix {

// A pivot below -margin x |c_kk| makes the matrix indefinite (103). Between that and the drop
// tolerance it is a dependent column whose pivot rounding has made slightly negative: sums over
// many records leave errors of order sqrt(eps) relative to the diagonal on aliased columns.
inline double indefinite_margin(double tolerance) {
  constexpr double kRoundingMargin = 1.4901161193847656e-08;  // sqrt(eps)
  return tolerance > kRoundingMargin ? tolerance : kRoundingMargin;
}

struct LdlFactor {
  std::vector<int32_t> rows;      // row indexes of L by column, ascending (pattern of the analysis)
  std::vector<double> lower;      // strictly lower part of unit-diagonal L
  std::vector<double> pivots;     // D (0 for a dropped pivot)
  std::vector<uint8_t> dropped;   // 1 for a dropped pivot, by permuted column
  std::vector<double> dense;      // L of the dense tail, full and column-major (empty without)
  int32_t rank = 0;
  double log_determinant = 0.0;   // sum of log d_k over kept pivots
  bool valid = false;
};

// Factors P C P' where C's values are `values` (row storage of the analysed pattern).
// Returns 0, or 103 when a pivot is below -tol x |c_kk| or a value is not finite.
int32_t factor_ldl(const SymbolicAnalysis& a, const double* values, double tolerance,
                   LdlFactor& f);

// x = C- b in original column order. `work` holds order doubles.
void solve_ldl(const SymbolicAnalysis& a, const LdlFactor& f, const double* b, double* x,
               double* work);

// The inverse C- on the pattern of L (Takahashi equations): diagonal by permuted column and
// the strictly lower part in the layout of LdlFactor::lower.
struct SelectedInverse {
  std::vector<double> diagonal;
  std::vector<double> lower;
  std::vector<double> dense;      // the dense tail's block of the inverse, full, column-major
};
void invert_on_pattern(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z);

// Value of the selected inverse at permuted (i, k), which must lie on the pattern of L.
double selected_inverse_at(const SymbolicAnalysis& a, const LdlFactor& f,
                           const SelectedInverse& z, int32_t i, int32_t k);

}  // namespace qor::matrix
