// Numeric LDL' factorization with pivot dropping over a SymbolicAnalysis, its solves and its
// selected inverse. A pivot d_k <= tol x |c_kk| is dropped: row and column k of the factor are
// zero, 1/d_k is taken as 0, so solves and inverses are those of a generalized inverse.
#pragma once

#include <cstddef>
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

// How the pivot of a column is decided. Columns whose dependence is known before any
// factorization (the aliased fixed-effect columns) get a fixed decision, so that rounding
// cannot keep a pivot in one factorization and drop it in the next.
enum class PivotRule : uint8_t {
  kByTolerance = 0,  // dropped when d_k <= tol x |c_kk|
  kDrop = 1,         // always dropped, whatever rounding left of it
  kKeep = 2,         // kept while positive; otherwise as kByTolerance
};

// The rule of original column `column` in `rules` (columns past its end: kByTolerance).
inline PivotRule pivot_rule_of(const std::vector<uint8_t>& rules, int32_t column) {
  return static_cast<size_t>(column) < rules.size() ? static_cast<PivotRule>(rules[column])
                                                    : PivotRule::kByTolerance;
}

// Whether pivot d of a column with diagonal magnitude `scale` is dropped under `rule`; sets
// `code` to 103 when the pivot is not finite or too negative to be rounding (and is not to be
// dropped anyway), else to 0.
bool drop_pivot(PivotRule rule, double d, double scale, double tolerance, int32_t& code);

struct LdlFactor {
  std::vector<int32_t> rows;      // row indexes of L by column, ascending (pattern of the analysis)
  std::vector<double> lower;      // strictly lower part of unit-diagonal L
  std::vector<double> pivots;     // D (0 for a dropped pivot)
  std::vector<uint8_t> dropped;   // 1 for a dropped pivot, by permuted column
  std::vector<double> dense;      // L of the dense tail, full and column-major (empty without)
  int32_t rank = 0;
  double log_determinant = 0.0;   // sum of log d_k over kept pivots
  bool valid = false;
  std::vector<double> permuted_values;  // work: C's entries in the analysis's column order
};

// Factors P C P' where C's values are `values` (row storage of the analysed pattern), with
// `rules` by original column (empty: every pivot by the tolerance). Returns 0, or 103 when a
// pivot that is not to be dropped lies below -tol x |c_kk| or a value is not finite.
int32_t factor_ldl(const SymbolicAnalysis& a, const double* values, double tolerance,
                   const std::vector<uint8_t>& rules, LdlFactor& f);

// x = C- b in original column order. `work` holds order doubles.
void solve_ldl(const SymbolicAnalysis& a, const LdlFactor& f, const double* b, double* x,
               double* work);

// The inverse C- on the pattern of L (Takahashi equations): diagonal by permuted column and
// the strictly lower part in the layout of LdlFactor::lower.
struct SelectedInverse {
  std::vector<double> diagonal;
  std::vector<double> lower;
  std::vector<double> dense;      // the dense tail's block of the inverse, full, column-major
  // False while the columns of the elimination tree's leaves lack their pairs of dense rows
  // (made for the diagonal alone); complete_selected_inverse adds them.
  bool complete = false;
};
// The whole selected inverse, or (diagonal_only) the diagonal and every column some other
// column reads: a leaf's column is read by none, and its diagonal is a quadratic form in the
// dense block, half the work of forming the column.
void invert_on_pattern(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z,
                       bool diagonal_only = false);
// Completes a selected inverse made for the diagonal; its diagonal stays as it is.
void complete_selected_inverse(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z);

// Value of the selected inverse at permuted (i, k), which must lie on the pattern of L.
double selected_inverse_at(const SymbolicAnalysis& a, const LdlFactor& f,
                           const SelectedInverse& z, int32_t i, int32_t k);

}  // namespace qor::matrix
