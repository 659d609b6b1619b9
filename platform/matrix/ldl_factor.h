// Numeric LDL' factorization with pivot dropping over a SymbolicAnalysis, its solves and its
// selected inverse. A pivot d_k <= tol x |c_kk| is dropped: row and column k of the factor are
// zero, 1/d_k is taken as 0, so solves and inverses are those of a generalized inverse. A pivot
// within the rounding it can hold is dropped too (PivotJudge).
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

// The size of a pivot's combination. Pivot k is c_kk - l_k' D l_k, the value of C's quadratic
// form at w, the row k of L^-1 (column k less its projection on the kept columns before it).
// The rounding of C's entries and of the factorization reaches the pivot through w, as about
// eps s_k^2 with s_k = sum_i |w_i| sqrt|c_ii|: s_k^2 is near c_kk when the columns before k are
// far from dependent, and grows without bound as they near it. It scales with column k's units
// as c_kk does.
//
// A pivot is kept only when it stands this share of s_k^2 clear of 0 (the default tolerance,
// 5000 times its rounding; a smaller tolerance lowers it), and a negative one is only taken as
// indefinite below -share x s_k^2: a column that depends on nearly dependent columns before it
// is then dropped, as a dependent column, instead of being kept for the noise its pivot holds
// or ending the factorization with 103.
inline constexpr double kRoundingShare = 1.110223024625157e-12;
// The least root diagonal s_k counts a column at: sqrt(smallest normal / eps) = 2^-485. A
// column with smaller values has squares and products below the normal range, whose rounding
// is the smallest normal number's rather than eps of their size.
inline constexpr double kLeastRootDiagonal = 1.0010415475915505e-146;

struct LdlFactor;

// Decides the pivots of one factorization. Every factorization drops a pivot at or below
// tol x |c_kk|, and a pivot that is not finite, or below -margin x |c_kk| and also below
// -kRoundingShare x s_k^2, stops it with 103; a pivot below -margin x |c_kk| has s_k taken (by
// the row of L^-1) to tell. A factorization that decides the rank (`by_rounding`: natural order,
// no column ordered apart, as X'X) also drops a positive pivot at or below
// min(tol, kRoundingShare) x s_k^2. A cheap bound on s_k (sqrt|c_kk| plus the sum over row k's
// kept columns of |l_ki| times their bound) tells when that can be so; only then is s_k itself
// taken. The other factorizations keep their positive pivots above tol x |c_kk|: those of C,
// whose fixed columns follow the decisions of X'X (mx_fix_pivots), and whose random columns hold
// G-inverse on their diagonal.
class PivotJudge {
 public:
  PivotJudge(const SymbolicAnalysis& a, const double* values, double tolerance, const std::vector<uint8_t>& rules,
             LdlFactor& f);

  bool by_rounding() const { return by_rounding_; }
  // sqrt|c_kk| of permuted column k, at least kLeastRootDiagonal.
  double root_diagonal(int32_t k) const;
  // The bound on s_k of a kept column (by_rounding only; 0 for a dropped one).
  double size_bound(int32_t k) const { return sizes_[k]; }
  // Whether pivot d of permuted column k is dropped; `bound` is the sum over row k's kept
  // columns i of |l_ki| size_bound(i) (ignored without by_rounding). Sets `code` to 103 when
  // the pivot is not finite or clearly negative, else 0.
  bool drop(int32_t k, double d, double bound, int32_t& code);
  // The same for pivot k of the dense tail while factor_dense_tail factors it in `block`
  // (m x m, column-major): the columns before k hold L in their rows up to k.
  bool drop_tail(int32_t k, double d, const double* block, int32_t& code);
  // Row k's bound over the sparse columns, for each tail row (set by the factorization).
  std::vector<double>& tail_bounds() { return tail_bounds_; }

 private:
  // s_k from the row of L^-1 over the kept columns before k: the dense tail's block (when k is
  // in it) and the sparse columns' entries in rows up to k.
  double row_size(int32_t k);

  const SymbolicAnalysis& a_;
  const double* values_;
  double tolerance_;
  const std::vector<uint8_t>& rules_;
  LdlFactor& f_;
  bool by_rounding_;
  std::vector<double>& sizes_;
  std::vector<double> tail_bounds_;
  const double* block_ = nullptr;
};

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
  std::vector<double> sizes;              // PivotJudge's bound on each kept column's s_k
  std::vector<double> inverse_row;        // a row of L^-1 (PivotJudge; zero between uses)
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
  // C's entries in the analysis's column order: the rows' gather, kept for factored_from
  // (factor_ldl's keep_values; empty without it).
  UninitializedVector<double> permuted_values;
  FactorWork work;
};

// The least number of entries a batch of the dense tail's rows lists when they are factored on
// threads (about 14 MB of lists; 0 or less: that default). For tests, which take a short tail
// in many batches. Returns the number before.
int64_t set_tail_batch_entries(int64_t entries);

// Factors P C P' where C's values are `values` (row storage of the analysed pattern), with
// `rules` by original column (empty: every pivot by the tolerance). Returns 0, or 103 when a
// pivot that is not to be dropped lies below -tol x |c_kk| or a value is not finite. With
// `keep_values` the factor keeps a copy of the values (permuted_values) for factored_from;
// without it the factor holds none once its rows are formed, and is never taken as made from
// the values of a later call.
int32_t factor_ldl(const SymbolicAnalysis& a, const double* values, double tolerance,
                   const std::vector<uint8_t>& rules, LdlFactor& f, bool keep_values = true);

// True when `f` is a factor made from exactly these values of C (bit for bit) that kept them:
// C written back to the values of its last factorization keeps the factor.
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
