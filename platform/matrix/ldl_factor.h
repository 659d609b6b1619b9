// Numeric LDL' factorization with pivot dropping over a SymbolicAnalysis, its solves and its
// selected inverse. A pivot d_k <= tol x |c_kk| is dropped: row and column k of the factor are
// zero, 1/d_k is taken as 0, so solves and inverses are those of a generalized inverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qor/abi/default_init_allocator.h"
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

// Buffers sized once per pattern and written whole by each factorization or inversion: kept
// with the factor so that the next evaluation reuses them, and never zero-filled first.
using abi::UninitializedVector;

// A batch of the dense tail's rows while they are factored on threads, one flat list for the
// whole batch: for each row, the sparse columns of its pattern in the order the row's solve
// takes them, with each one's value of the solve and its entry of L.
struct TailBatch {
  std::vector<int64_t> starts;          // the batch's row r: entries starts[r] .. starts[r + 1] - 1
  UninitializedVector<int32_t> columns;
  UninitializedVector<double> solved;
  UninitializedVector<double> lower;
  UninitializedVector<int64_t> entry;   // where each entry of L went in its column's storage
  UninitializedVector<double> pivots;   // what is left of each row's diagonal after the sparse columns
};

// Scratch of one thread's row solves.
struct RowScratch {
  std::vector<double> y;                  // the row being solved (zero between rows)
  UninitializedVector<int32_t> pattern;   // its nonzero pattern, a stack
  std::vector<int32_t> flag;              // last row that visited a column
};

// Scratch of a factorization, kept for the next one.
struct FactorWork {
  RowScratch solve;                       // the calling thread's
  std::vector<int32_t> filled;            // entries of each column written so far
  UninitializedVector<double> scale;      // |c_kk| of the dense tail's columns
  UninitializedVector<uint8_t> tail_rules;
  UninitializedVector<double> panel;      // the dense tail's scaled panel (dense_tail.h)
  std::vector<int64_t> sparse_entries;    // entries of each sparse column in sparse rows
  TailBatch batch;
  // The sparse columns each tail row's solve reaches, counted from the pattern of the analysis
  // `counted_for`.
  std::vector<int64_t> tail_counts;
  uint64_t counted_for = 0;
  std::vector<int32_t> heavy;             // each sparse column's place among the heavy ones (-1: none)
  UninitializedVector<double> heavy_lower;   // their tail entries of L, m x heavy packed by row tiles
  UninitializedVector<double> heavy_solved;  // the tail rows' solve values for them, the same way
  UninitializedVector<double> diagonal;      // the Schur complement's diagonal, kept across their product
  std::vector<RowScratch> threads;        // those of the other threads
};

struct LdlFactor {
  UninitializedVector<int32_t> rows;  // row indexes of L by column, ascending (pattern of the analysis)
  UninitializedVector<double> lower;  // strictly lower part of unit-diagonal L
  std::vector<double> pivots;     // D (0 for a dropped pivot)
  std::vector<uint8_t> dropped;   // 1 for a dropped pivot, by permuted column
  // The dense tail while it is factored, full and column-major (its L is then copied into
  // `lower`). Lent to the selected inverse for its block of the inverse, and taken back by the
  // next factorization: one buffer of order^2 for both (lend_dense_block).
  UninitializedVector<double> dense;
  int32_t rank = 0;
  double log_determinant = 0.0;   // sum of log d_k over kept pivots
  bool valid = false;
  UninitializedVector<double> permuted_values;  // work: C's entries in the analysis's column order
  FactorWork work;
};

// The least number of entries a batch of the dense tail's rows lists when they are factored on
// threads (about 14 MB of lists; 0 or less: that default). For tests, which take a short tail
// in many batches. Returns the number before.
int64_t set_tail_batch_entries(int64_t entries);

// Factors P C P' where C's values are `values` (row storage of the analysed pattern), with
// `rules` by original column (empty: every pivot by the tolerance). Returns 0, or 103 when a
// pivot that is not to be dropped lies below -tol x |c_kk| or a value is not finite.
int32_t factor_ldl(const SymbolicAnalysis& a, const double* values, double tolerance,
                   const std::vector<uint8_t>& rules, LdlFactor& f);

// True when `f` is a factor made from exactly these values of C (bit for bit): C written back
// to the values of its last factorization keeps the factor.
bool factored_from(const SymbolicAnalysis& a, const LdlFactor& f, const double* values,
                   int64_t count);

// x = C- b in original column order. `work` holds order doubles.
void solve_ldl(const SymbolicAnalysis& a, const LdlFactor& f, const double* b, double* x,
               double* work);

// Right-hand sides one pass over L takes together in solve_ldl_many.
inline constexpr int32_t kSolveWidth = 4;

// x[r] = C- b[r] for r < count (1 .. kSolveWidth), each exactly as solve_ldl would make it: L
// is read once for all of them and their running sums interleave, so the back substitution
// (one chain of dependent sums per vector) keeps several chains in flight. `work` holds
// count x order doubles.
void solve_ldl_many(const SymbolicAnalysis& a, const LdlFactor& f, const double* const* b, double* const* x,
                    int32_t count, double* work);

// Scratch of one thread's columns of the selected inverse.
struct InverseScratch {
  std::vector<int32_t> position;
  UninitializedVector<double> pairs;
};

// The inverse C- on the pattern of L (Takahashi equations): diagonal by permuted column, the
// strictly lower part of the sparse columns in the layout of LdlFactor::lower (the dense
// tail's columns are in `dense` alone).
struct SelectedInverse {
  std::vector<double> diagonal;
  UninitializedVector<double> lower;
  UninitializedVector<double> dense;  // the dense tail's block of the inverse, full, column-major
  // False while `dense` holds only what the diagonal was made from (a diagonal alone with no
  // sparse columns): complete_selected_inverse forms the block.
  bool dense_formed = true;
  // False while the columns of the elimination tree's leaves lack their pairs of dense rows
  // (made for the diagonal alone); complete_selected_inverse adds them.
  bool complete = false;
  // Scratch of an inversion, kept for the next one.
  // Row -> its entry in the current column, counted from the column's first (-1 between
  // columns): a column holds fewer entries than the order.
  std::vector<int32_t> position;
  UninitializedVector<double> pairs;  // a column's dense pairs (subtract_dense_pairs)
  std::vector<uint8_t> leaf;      // columns no other column reads
  std::vector<int32_t> columns;   // the kept columns of one pass over them, from the last
  std::vector<int64_t> subtree_work;    // multiply-adds of each column and the columns below it
  std::vector<int32_t> subtree_of;      // the subtree a column is inverted with (-1: alone)
  std::vector<int64_t> subtree_starts;  // each subtree's columns in `columns`
  std::vector<int32_t> upper_depth;     // a column of the upper part: its parents there (-1: none)
  std::vector<int32_t> upper_columns;   // the upper part's columns by depth, each depth from the last
  std::vector<int64_t> depth_starts;    // each depth's columns in `upper_columns`
  std::vector<InverseScratch> threads;  // the scratch of threads other than the caller
};
// Moves the dense tail's buffer from the factor to the inverse `z` (its block is made there)
// or, with `to_inverse` false, back to the factor for its next factorization, when the other
// side holds it. The inverse's block is no longer valid once the factor has it back.
void lend_dense_block(LdlFactor& f, SelectedInverse& z, bool to_inverse);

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
