// Solves of a factor for many right-hand sides at once, over its supernodes: runs of columns of
// L that share one pattern below them (a clique of the equations, the dense tail), each held as
// a dense panel. The right-hand sides go in blocks whose products over a panel are level-3
// products (triangular solves, matrix products) on the dense tail's tile kernel, and so does
// the refinement's residual b - C x, with C laid out in the same panels. Worth it when most of the factor lies in wide supernodes
// and there are enough right-hand sides to fill the products; otherwise solve_ldl_many.
#pragma once

#include <cstdint>
#include <vector>

#include "ldl_factor.h"
#include "sparse_assembly.h"
#include "symbolic_analysis.h"

namespace qor::matrix {

// The supernodes of an analysis's factor pattern and where C's stored entries go in their
// panels. A panel is (w + s) x w, column-major: its w columns of L (or of C's lower triangle)
// with the w rows of the supernode's own columns first, then the s rows below it, which all its
// columns share.
struct SupernodePlan {
  uint64_t serial = 0;                // the analysis it was made for (0: none)
  bool usable = false;                // every stored entry of C has a place in the panels
  std::vector<int32_t> starts;        // each supernode's first column, then the order
  std::vector<int64_t> panel_starts;  // each supernode's panel, then the panels' size
  std::vector<int64_t> value_at;      // each entry of C in the analysis's column order: its place
  int64_t wide_entries = 0;           // entries of L in supernodes of kWideSupernode columns or more
  int32_t most_rows_below = 0;        // the largest s
};

// Scratch of the blocked solves, kept with the matrix for the next.
struct BlockedSolveWork {
  SupernodePlan plan;
  UninitializedVector<double> lower;    // L's panels
  UninitializedVector<double> values;   // C's panels: lower triangle with the diagonal
  UninitializedVector<double> scratch;  // the threads' blocks of right-hand sides
};

// Columns a supernode has at least to count as wide, and the most it takes (a dense tail is cut
// into supernodes of that many columns, so that a panel stays a small multiple of the order).
inline constexpr int32_t kWideSupernode = 16;
inline constexpr int32_t kMostSupernodeColumns = 128;
// Right-hand sides below which the blocked solve is not taken, factors smaller than which (in
// entries of L) are not worth it, and the right-hand sides of one block.
inline constexpr int32_t kLeastBlockedRightHandSides = 16;
inline constexpr int64_t kLeastBlockedFactorEntries = 4096;
inline constexpr int32_t kBlockedSolveWidth = 32;

// True when `count` right-hand sides through factor `f` of analysis `a` go the blocked way: at
// least kLeastBlockedRightHandSides of them, and at least half of L in wide supernodes. Makes
// the plan in `w` when it is not that of `a` (the factor must be valid).
bool blocked_solve_fits(const SymbolicAnalysis& a, const LdlFactor& f, int32_t count, BlockedSolveWork& w);

// x_r = C- b_r for `count` vectors of the order stored one after another, with one step of
// iterative refinement (x += C- (b - C x), C's stored values from `s`), as solve_many does;
// blocks of right-hand sides apart on up to `threads` threads, with the same results on any
// number of them. The plan in `w` must be that of `a` (blocked_solve_fits).
void solve_blocked(const SymbolicAnalysis& a, const LdlFactor& f, const SparseStorage& s, const double* rhs,
                   double* x, int32_t count, int threads, BlockedSolveWork& w);

}  // namespace qor::matrix
