// Ordering and symbolic factorization of the mixed-model equations. The random block is ordered
// by approximate minimum degree (AMD); the fixed columns follow in natural order, so that among
// dependent fixed columns the later one is the one dropped. The elimination tree and the column
// counts follow Liu's algorithm as in the LDL package (Davis 2005).
#include "symbolic_analysis.h"

#include <suitesparse/amd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include "solver_progress.h"

namespace qor::matrix {
namespace {

// Columns with more than this many times sqrt(order) neighbours go last, outside the minimum
// degree search. Levels that meet most others (items of a crossed design) end in the dense
// tail anyway; leaving them out of the search spares most of its time.
constexpr double kDenseColumnFactor = 4.0;

// The dense tail: the least share of its lower triangle the factor's pattern must fill (its
// zeros cost memory and work), and how many times faster the blocked products run than the
// sparse columns' indexed updates, per multiply-add, on one thread.
constexpr double kLeastTailDensity = 0.9;
constexpr double kDenseSpeedup = 8.0;

// Whether every row's stored columns are its diagonal's and the ones right after it, so that
// the row starts alone give the pattern.
bool columns_follow_diagonals(const SparseStorage& s) {
  if (static_cast<int64_t>(s.row_starts.size()) != int64_t{s.order} + 1 ||
      static_cast<size_t>(s.row_starts.back()) != s.column_indexes.size()) {
    return false;
  }
  for (int32_t r = 0; r < s.order; ++r) {
    const int32_t first = s.row_starts[r];
    for (int32_t p = first; p < s.row_starts[r + 1]; ++p) {
      if (s.column_indexes[p] != static_cast<uint32_t>(r + (p - first))) return false;
    }
  }
  return true;
}

// AMD order of the columns f..n-1, as original column numbers.
bool order_random_block(const SparseStorage& s, int32_t f, std::vector<int32_t>& order) {
  int32_t m = s.order - f;
  std::vector<int32_t> ap(static_cast<size_t>(m) + 1, 0);
  std::vector<int32_t> ai;
  ai.reserve(s.column_indexes.size());
  for (int32_t i = f; i < s.order; ++i) {
    for (int32_t p = s.row_starts[i] + 1; p < s.row_starts[i + 1]; ++p) {
      ai.push_back(static_cast<int32_t>(s.column_indexes[p]) - f);
    }
    ap[i - f + 1] = static_cast<int32_t>(ai.size());
  }
  std::vector<int32_t> p(m);
  double control[AMD_CONTROL];
  amd_defaults(control);
  control[AMD_DENSE] = kDenseColumnFactor;
  // Where most columns count as dense (copies of one random effect: every level meets all the
  // copies' levels of its record), the search would leave nearly all of them unordered, in
  // their natural order, which interleaves the blocks they form: the search then takes them all.
  std::vector<int32_t> degree(static_cast<size_t>(m), 0);
  for (int32_t i = 0; i < m; ++i) {
    degree[i] += ap[i + 1] - ap[i];
    for (int32_t q = ap[i]; q < ap[i + 1]; ++q) ++degree[ai[q]];
  }
  const double dense_degree = std::max(16.0, kDenseColumnFactor * std::sqrt(static_cast<double>(m)));
  const auto dense_columns = std::count_if(degree.begin(), degree.end(), [&](int32_t d) { return d > dense_degree; });
  if (2 * dense_columns > m) control[AMD_DENSE] = -1;
  int status = amd_order(m, ap.data(), ai.data(), p.data(), control, nullptr);
  if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) return false;
  order.resize(m);
  for (int32_t k = 0; k < m; ++k) order[k] = p[k] + f;
  return true;
}

// Order of the dense tail for factor columns of `counts` entries (below the diagonal): the
// trailing block whose blocked factorization and inversion, plus the sparse work on the columns
// before it, cost least, among the blocks at least kLeastTailDensity full. A sparse column of c
// entries costs about c^2 multiply-adds in the factor and the selected inverse together, and a
// dense block of order t about t^3, done kDenseSpeedup times faster per multiply-add. The choice
// depends on the pattern alone (not on the threads), so the numbers do not either. 0: none.
int32_t dense_tail_order(const std::vector<int64_t>& counts) {
  const auto n = static_cast<int32_t>(counts.size());
  double sparse_before = 0.0;  // sparse cost of the columns before the block
  for (int64_t c : counts) sparse_before += static_cast<double>(c) * static_cast<double>(c);
  int32_t best = 0;
  double best_cost = sparse_before;
  int64_t entries = 0;
  for (int32_t t = 1; t <= n; ++t) {
    const int64_t c = counts[n - t];
    entries += c;
    sparse_before -= static_cast<double>(c) * static_cast<double>(c);
    const double full = 0.5 * static_cast<double>(t) * (t - 1);
    if (static_cast<double>(entries) < kLeastTailDensity * full) continue;
    const double cost = static_cast<double>(t) * t * t / kDenseSpeedup + sparse_before;
    if (cost < best_cost) {
      best = t;
      best_cost = cost;
    }
  }
  return best >= kMinDenseTail ? best : 0;
}

}  // namespace

bool analyze_pattern(const SparseStorage& s, int32_t fixed_columns, SymbolicAnalysis& a) {
  const int32_t n = s.order;
  const int32_t f = fixed_columns < 0 ? n : std::min(fixed_columns, n);
  a = SymbolicAnalysis{};
  a.order = n;
  a.fixed_columns = fixed_columns;
  a.perm.resize(n);
  if (f < n) {
    std::vector<int32_t> random_order;
    note_progress(abi::kMatrixProgressOrdering, 0, n - f);
    if (!order_random_block(s, f, random_order)) return false;
    note_progress(abi::kMatrixProgressOrdering, n - f, n - f);
    std::copy(random_order.begin(), random_order.end(), a.perm.begin());
  }
  std::iota(a.perm.begin() + (n - f), a.perm.end(), 0);
  a.pinv.resize(n);
  for (int32_t k = 0; k < n; ++k) a.pinv[a.perm[k]] = k;

  // Upper triangle of P C P' by columns.
  const auto nnz = static_cast<int64_t>(s.column_indexes.size());
  a.col_starts.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t p = s.row_starts[r]; p < s.row_starts[r + 1]; ++p) {
      int32_t c = static_cast<int32_t>(s.column_indexes[p]);
      ++a.col_starts[std::max(a.pinv[r], a.pinv[c]) + 1];
    }
  }
  for (int32_t k = 0; k < n; ++k) a.col_starts[k + 1] += a.col_starts[k];
  a.row_indexes.resize(nnz);
  a.value_pos.resize(nnz);
  a.diagonal_pos.assign(n, -1);
  std::vector<int64_t> next(a.col_starts.begin(), a.col_starts.end() - 1);
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t p = s.row_starts[r]; p < s.row_starts[r + 1]; ++p) {
      int32_t pr = a.pinv[r], pc = a.pinv[static_cast<int32_t>(s.column_indexes[p])];
      int32_t col = std::max(pr, pc), row = std::min(pr, pc);
      a.row_indexes[next[col]] = row;
      a.value_pos[next[col]] = p;
      ++next[col];
      if (row == col) a.diagonal_pos[col] = p;
    }
  }

  // Elimination tree and column counts of L.
  a.parent.assign(n, -1);
  std::vector<int32_t> flag(n, -1);
  std::vector<int64_t> counts(n, 0);
  for (int32_t k = 0; k < n; ++k) {
    // The minimum degree search gives no word while it runs; the pattern laid out after it
    // says how far it has come.
    if (f < n && k > 0 && k % kProgressColumns == 0) note_progress(abi::kMatrixProgressOrdering, k, n);
    flag[k] = k;
    for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
      for (int32_t i = a.row_indexes[p]; i < k && flag[i] != k; i = a.parent[i]) {
        if (a.parent[i] == -1) a.parent[i] = k;
        ++counts[i];
        flag[i] = k;
      }
    }
  }
  // The trailing columns whose factor columns are full, or nearly so, form a dense block: its
  // absent entries are held as zeros, and its columns get the full pattern (a chain in the tree).
  const int32_t tail = dense_tail_order(counts);
  a.dense_start = n - tail;
  for (int32_t k = a.dense_start; k < n; ++k) {
    counts[k] = n - 1 - k;
    a.parent[k] = k + 1 < n ? k + 1 : -1;
  }
  a.factor_starts.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t k = 0; k < n; ++k) a.factor_starts[k + 1] = a.factor_starts[k] + counts[k];
  a.pattern_row_starts = s.row_starts;
  a.runs_only = columns_follow_diagonals(s);
  if (a.runs_only) {
    a.pattern_columns.clear();
    a.pattern_columns.shrink_to_fit();
  } else {
    a.pattern_columns = s.column_indexes;
  }
  static std::atomic<uint64_t> analyses{0};
  a.serial = ++analyses;
  a.valid = true;
  return true;
}

bool pattern_matches(const SymbolicAnalysis& a, const SparseStorage& s, int32_t fixed_columns) {
  if (!a.valid || a.order != s.order || a.fixed_columns != fixed_columns || a.pattern_row_starts != s.row_starts) {
    return false;
  }
  return a.runs_only ? columns_follow_diagonals(s) : a.pattern_columns == s.column_indexes;
}

}  // namespace qor::matrix
