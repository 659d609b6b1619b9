// Up-looking LDL' factorization (Davis, "Algorithm 849: A concise sparse Cholesky factorization
// package", 2005) extended by pivot dropping. Row k of L comes from a sparse triangular solve
// along the elimination tree; a dropped pivot zeroes row k and, through 1/d_k = 0, column k.
// Rows of the dense tail stop their solve at the tail: what is left of them is the Schur
// complement, factored densely (dense_tail.h) and copied back into the column storage.
//
// The tail rows read the sparse columns only, and each other only through the entries they
// append to those columns. On several threads they run in batches of rows, in row order, each
// in three steps: every row's solve over the sparse rows of the columns (rows in parallel), the
// appending of the rows' entries (in row order), and every row's Schur complement from the
// columns' tail entries above it (rows in parallel); on one, in the single pass. Each value
// gets the same operations in the same order either way, so the factor is the same, bit for
// bit, on any number of threads. A batch holds its rows' lists of columns while it runs: a
// bounded amount of memory however long the tail is.
//
// A sparse column with many tail rows (a level met by a large share of the tail's levels) adds
// its outer product to much of the Schur complement; one indexed update per pair costs several
// times a multiply-add of the blocked products. Such heavy columns leave the Schur rows' sums
// (the pivots keep them): their tail entries are gathered into two dense panels, L's and the
// solve's, and their part of the complement is taken as one blocked product. The heavy columns
// depend on the pattern alone, and with any of them the rows always take the three steps.
#include "ldl_factor.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>

#include "dense_kernels.h"
#include "dense_tail.h"
#include "qor/host/parallel.h"
#include "solver_progress.h"

namespace qor::matrix {
namespace {

// Columns of L the row solve prefetches ahead of the one it updates with.
constexpr int32_t kPrefetchAhead = 4;

// Multiply-adds of the tail rows' solves that make one more thread worth waking, and those
// that pay for a thread's scratch per column of the order (its row of the solve and its marks,
// written whole at each factorization).
constexpr int64_t kTailWorkPerThread = 250000;
constexpr int64_t kTailWorkPerScratchColumn = 4;

// A batch of tail rows holds at least this many entries of their lists (and at least a row per
// thread): about 14 MB of lists. Tests lower it to take a short tail in many batches.
constexpr int64_t kTailBatchEntries = int64_t{1} << 19;
std::atomic<int64_t> tail_batch_entries{kTailBatchEntries};

// A sparse column is heavy when it has at least 1/kHeavyShare of the tail's rows: its c^2/2
// indexed updates then cost about what m^2/2 multiply-adds of the blocked product cost (about
// kHeavyShare^2 / 2 times faster each). Tails of fewer than kLeastHeavyTail columns keep every
// column in the rows' sums: their updates are cheap either way.
constexpr int32_t kHeavyShare = 4;
constexpr int32_t kLeastHeavyTail = 128;

// The dense tail's columns copied into the column storage: columns handed out at a time, and
// the tail's order per thread (one pass over memory).
constexpr int64_t kTailColumnsPerChunk = 16;
constexpr int32_t kTailCopyOrderPerThread = 128;

// The columns a row's solve reads lie far apart in memory: the entries of L from `p` on are
// asked for ahead of their use.
inline void prefetch_entries(const LdlFactor& f, int64_t p) {
  __builtin_prefetch(f.rows.data() + p);
  __builtin_prefetch(f.lower.data() + p);
}

// Scatters column k of the upper triangle into y and pushes its row pattern among the sparse
// columns onto the stack pattern[top .. n) in the order of the elimination tree. Returns top.
int32_t scatter_row(const SymbolicAnalysis& a, const double* cv, int32_t k, double* y,
                    int32_t* pattern, int32_t* flag) {
  const int32_t n = a.order, d0 = a.dense_start;
  int32_t top = n;
  flag[k] = k;
  for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
    int32_t i = a.row_indexes[p];
    y[i] += cv[p];
    int32_t len = 0;
    for (; i < d0 && flag[i] != k; i = a.parent[i]) {
      pattern[len++] = i;
      flag[i] = k;
    }
    while (len > 0) pattern[--top] = pattern[--len];
  }
  return top;
}

// The solve of tail row k, row r of the batch, over the sparse rows of its columns: the
// columns, their values of the solve and their entries of L in the batch's lists, and the
// pivot's value after them.
void solve_tail_row(const SymbolicAnalysis& a, LdlFactor& f, const double* cv, int32_t k, RowScratch& s,
                    TailBatch& batch, int64_t r) {
  const int32_t n = a.order, d0 = a.dense_start;
  double* y = s.y.data();
  int32_t top = scatter_row(a, cv, k, y, s.pattern.data(), s.flag.data());
  double d = y[k];
  y[k] = 0.0;
  const int64_t first = batch.starts[r];
  assert(batch.starts[r + 1] - first == n - top);
  int32_t* columns = batch.columns.data() + first;
  double* solved = batch.solved.data() + first;
  double* lower = batch.lower.data() + first;
  const int64_t* sparse_entries = f.work.sparse_entries.data();
  for (int32_t t = 0; top < n; ++top, ++t) {
    const int32_t i = s.pattern[top];
    if (top + kPrefetchAhead < n) prefetch_entries(f, a.factor_starts[s.pattern[top + kPrefetchAhead]]);
    const double yi = y[i];
    y[i] = 0.0;
    const int64_t b = a.factor_starts[i], e = b + sparse_entries[i];
    for (int64_t p = b; p < e; ++p) y[f.rows[p]] -= f.lower[p] * yi;
    const double lki = f.dropped[i] ? 0.0 : yi / f.pivots[i];
    d -= lki * yi;
    solved[t] = yi;
    columns[t] = i;
    lower[t] = lki;
  }
  // The scattered tail entries wait for the Schur complement.
  for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
    if (a.row_indexes[p] >= d0) y[a.row_indexes[p]] = 0.0;
  }
  batch.pivots[r] = d;
}

// The heavy columns' panels (subtract_heavy_columns), m x count packed by row tiles.
struct HeavyPanels {
  double* lower;   // their tail entries of L
  double* solved;  // the tail rows' solve values for them
  int32_t count;
};

// Row k of the Schur complement, kept as column k - d0 of its upper triangle so that it is
// written contiguously: C's tail entries less each light sparse column's tail entries above
// row k; row k of the heavy columns' panels.
void form_schur_row(const SymbolicAnalysis& a, const LdlFactor& f, const double* cv, int32_t k,
                    const TailBatch& batch, int64_t r, double* y, double* dense, HeavyPanels panels) {
  const int32_t* heavy = f.work.heavy.data();
  const int32_t d0 = a.dense_start, m = a.order - d0;
  for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
    const int32_t i = a.row_indexes[p];
    if (i >= d0 && i < k) y[i] += cv[p];
  }
  const int64_t* sparse_entries = f.work.sparse_entries.data();
  const int64_t first = batch.starts[r];
  const int64_t count = batch.starts[r + 1] - first;
  const int32_t* columns = batch.columns.data() + first;
  const double* solved = batch.solved.data() + first;
  const int64_t* entry = batch.entry.data() + first;
  for (int64_t t = 0; t < count; ++t) {
    const int32_t i = columns[t];
    if (heavy[i] >= 0) {
      // Its part comes from subtract_heavy_columns: row k of the panels.
      const int64_t at = packed_index(k - d0, heavy[i], panels.count);
      panels.lower[at] = f.lower[entry[t]];
      panels.solved[at] = solved[t];
      continue;
    }
    const double yi = solved[t];
    if (t + kPrefetchAhead < count) {
      const int32_t ahead = columns[t + kPrefetchAhead];
      prefetch_entries(f, a.factor_starts[ahead] + sparse_entries[ahead]);
    }
    // The column's tail entries ascend by row: those above row k precede k's own.
    const int64_t end = entry[t];
    for (int64_t p = a.factor_starts[i] + sparse_entries[i]; p < end; ++p) y[f.rows[p]] -= f.lower[p] * yi;
  }
  double* column = dense + int64_t{m} * (k - d0);
  for (int32_t j = d0; j < k; ++j) {
    column[j - d0] = y[j];
    y[j] = 0.0;
  }
  column[k - d0] = batch.pivots[r];
}

// The sparse columns each tail row's solve reaches, counted from the pattern alone (once per
// analysis): the lengths of the rows' lists.
void count_tail_rows(const SymbolicAnalysis& a, FactorWork& w) {
  if (w.counted_for == a.serial) return;
  const int32_t d0 = a.dense_start, m = a.order - d0;
  std::vector<int32_t> mark(static_cast<size_t>(d0), -1);
  w.tail_counts.assign(static_cast<size_t>(m), 0);
  for (int32_t r = 0; r < m; ++r) {
    const int32_t k = d0 + r;
    int64_t count = 0;
    for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
      for (int32_t i = a.row_indexes[p]; i < d0 && mark[i] != k; i = a.parent[i]) {
        mark[i] = k;
        ++count;
      }
    }
    w.tail_counts[r] = count;
  }
  w.counted_for = a.serial;
}

// Threads for the tail rows, once the sparse rows are in: by their multiply-adds, each thread
// past the first paying for its scratch of the order's length as well, and at most a row each.
int tail_row_threads(const SymbolicAnalysis& a, const FactorWork& w) {
  int64_t work = 0;
  for (int32_t i = 0; i < a.dense_start; ++i) {
    // So far each sparse column holds its entries in sparse rows, and only those.
    const int64_t tail = a.factor_starts[i + 1] - a.factor_starts[i] - w.filled[i];
    work += tail + tail * (tail - 1) / 2;
  }
  const int64_t per_thread = std::max(kTailWorkPerThread, kTailWorkPerScratchColumn * a.order);
  const int64_t rows = a.order - a.dense_start;
  return static_cast<int>(std::clamp<int64_t>(work / per_thread, 1, std::min<int64_t>(rows, qor::host::loop_threads())));
}

// The heavy sparse columns, once the sparse rows are in: f.work.heavy[i] is column i's place
// among them (-1: light). Returns their count.
int32_t find_heavy_columns(const SymbolicAnalysis& a, FactorWork& w) {
  const int32_t d0 = a.dense_start, m = a.order - d0;
  w.heavy.assign(d0, -1);
  if (m < kLeastHeavyTail) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < d0; ++i) {
    // So far each sparse column holds its entries in sparse rows, and only those.
    const int64_t tail = a.factor_starts[i + 1] - a.factor_starts[i] - w.filled[i];
    if (tail * kHeavyShare >= m) w.heavy[i] = count++;
  }
  return count;
}

// The heavy columns' part of the Schur complement, after the rows' (the full matrix in
// f.dense, lower triangle): S(j, k) -= sum_i u(j, i) L(k, i) below the diagonal, u the tail
// rows' solve values and L their entries (the panels the rows filled), over the heavy columns
// i. The diagonal already has them (each row's pivot).
void subtract_heavy_columns(const SymbolicAnalysis& a, int32_t heavy_count, int threads, LdlFactor& f) {
  const int32_t d0 = a.dense_start, m = a.order - d0;
  FactorWork& w = f.work;
  double* s = f.dense.data();
  w.diagonal.resize(m);
  for (int32_t k = 0; k < m; ++k) w.diagonal[k] = s[k + int64_t{m} * k];
  subtract_lower_product(s, m, m, w.heavy_solved.data(), w.heavy_lower.data(), heavy_count, threads);
  for (int32_t k = 0; k < m; ++k) s[k + int64_t{m} * k] = w.diagonal[k];
}

// Rows d0 .. n-1 of the factor on `threads` threads: their entries of the sparse columns and
// the Schur complement in f.dense (upper triangle by columns), and the heavy columns' panels.
void factor_tail_rows(const SymbolicAnalysis& a, const double* cv, int threads, int32_t heavy_count,
                      std::vector<double>* bounds, LdlFactor& f) {
  const int32_t n = a.order, d0 = a.dense_start, m = n - d0;
  FactorWork& w = f.work;
  w.sparse_entries.assign(w.filled.begin(), w.filled.begin() + d0);
  // Thread 0 uses the factorization's own scratch: its marks are all below d0, and y is zero.
  if (static_cast<int>(w.threads.size()) < threads - 1) w.threads.resize(threads - 1);
  for (int t = 0; t + 1 < threads; ++t) {
    RowScratch& s = w.threads[t];
    s.y.assign(n, 0.0);
    s.flag.assign(n, -1);
    s.pattern.resize(n);
  }
  auto scratch = [&](int worker) -> RowScratch& { return worker == 0 ? w.solve : w.threads[worker - 1]; };
  count_tail_rows(a, w);
  const auto panel = static_cast<size_t>(packed_size(m, heavy_count));
  w.heavy_lower.resize(panel);
  w.heavy_solved.resize(panel);
  std::fill(w.heavy_lower.begin(), w.heavy_lower.end(), 0.0);
  std::fill(w.heavy_solved.begin(), w.heavy_solved.end(), 0.0);
  const HeavyPanels panels{w.heavy_lower.data(), w.heavy_solved.data(), heavy_count};
  TailBatch& batch = w.batch;
  for (int32_t first = 0; first < m;) {
    // The batch: rows from `first` on until their lists hold tail_batch_entries entries, and a
    // row per thread at least.
    int32_t end = first;
    int64_t entries = 0;
    const int64_t least = tail_batch_entries.load(std::memory_order_relaxed);
    while (end < m && (end - first < threads || entries < least)) entries += w.tail_counts[end++];
    const int32_t rows = end - first;
    batch.starts.resize(static_cast<size_t>(rows) + 1);
    batch.starts[0] = 0;
    for (int32_t r = 0; r < rows; ++r) batch.starts[r + 1] = batch.starts[r] + w.tail_counts[first + r];
    // Sized by the calling thread, whose heap lies on large pages, before the rows go to the
    // threads.
    if (static_cast<int64_t>(batch.columns.size()) < entries) {
      batch.columns.resize(entries);
      batch.solved.resize(entries);
      batch.lower.resize(entries);
      batch.entry.resize(entries);
    }
    batch.pivots.resize(rows);
    // Rows are handed out from the last: the rows of the fixed columns, the longest, go first.
    auto solve = [&](int64_t b, int64_t e, int worker) {
      for (int64_t r = rows - 1 - b; r > rows - 1 - e; --r) {
        solve_tail_row(a, f, cv, d0 + first + static_cast<int32_t>(r), scratch(worker), batch, r);
      }
    };
    qor::host::parallel_for(rows, 1, threads, solve);
    // Appended in row order, so each column's entries ascend; with `bounds`, each row's bound
    // over the sparse columns from its entries of L, as the single pass takes it.
    const double* sizes = f.work.sizes.data();
    for (int32_t r = 0; r < rows; ++r) {
      double bound = 0.0;
      for (int64_t t = batch.starts[r]; t < batch.starts[r + 1]; ++t) {
        const int32_t i = batch.columns[t];
        const int64_t e = a.factor_starts[i] + w.filled[i]++;
        f.rows[e] = d0 + first + r;
        f.lower[e] = batch.lower[t];
        batch.entry[t] = e;
        if (bounds != nullptr) bound += std::fabs(batch.lower[t]) * sizes[i];
      }
      if (bounds != nullptr) (*bounds)[first + r] = bound;
    }
    auto schur = [&](int64_t b, int64_t e, int worker) {
      for (int64_t r = rows - 1 - b; r > rows - 1 - e; --r) {
        form_schur_row(a, f, cv, d0 + first + static_cast<int32_t>(r), batch, r, scratch(worker).y.data(),
                       f.dense.data(), panels);
      }
    };
    qor::host::parallel_for(rows, 1, threads, schur);
    first = end;
    note_progress(abi::kMatrixProgressFactoring, d0 + first, a.order);
  }
}

// Rows first .. last-1 of the factor, one after another: a sparse row's entries and pivot, or
// a tail row's entries and its row of the Schur complement in f.dense. Returns 0 or 103.
int32_t solve_rows(const SymbolicAnalysis& a, const double* cv, PivotJudge& judge, int32_t first, int32_t last,
                   LdlFactor& f) {
  const int32_t n = a.order, d0 = a.dense_start, m = n - d0;
  FactorWork& w = f.work;
  double* y = w.solve.y.data();
  int32_t* pattern = w.solve.pattern.data();
  int32_t* flag = w.solve.flag.data();
  int32_t* filled = w.filled.data();
  const bool bounded = judge.by_rounding();
  const double* sizes = w.sizes.data();
  for (int32_t k = first; k < last; ++k) {
    if (k > first && (k - first) % kProgressColumns == 0) note_progress(abi::kMatrixProgressFactoring, k, n);
    // Scatter column k of the upper triangle into y and find the nonzero pattern of row k.
    int32_t top = scatter_row(a, cv, k, y, pattern, flag);
    double d = y[k];
    double bound = 0.0;
    y[k] = 0.0;
    for (; top < n; ++top) {
      int32_t i = pattern[top];
      if (top + kPrefetchAhead < n) prefetch_entries(f, a.factor_starts[pattern[top + kPrefetchAhead]]);
      double yi = y[i];
      y[i] = 0.0;
      const int64_t b = a.factor_starts[i], e = b + filled[i];
      for (int64_t p = b; p < e; ++p) y[f.rows[p]] -= f.lower[p] * yi;
      double lki = f.dropped[i] ? 0.0 : yi / f.pivots[i];
      d -= lki * yi;
      if (bounded) bound += std::fabs(lki) * sizes[i];
      f.rows[e] = k;
      f.lower[e] = lki;
      ++filled[i];
    }
    if (k >= d0) {
      // Row k of the Schur complement (d and y[d0 .. k-1]), kept as column k - d0 of its upper
      // triangle so that it is written contiguously.
      double* column = f.dense.data() + int64_t{m} * (k - d0);
      for (int32_t j = d0; j < k; ++j) {
        column[j - d0] = y[j];
        y[j] = 0.0;
      }
      column[k - d0] = d;
      if (bounded) judge.tail_bounds()[k - d0] = bound;
      continue;
    }
    int32_t code = 0;
    if (judge.drop(k, d, bound, code)) {
      if (code != 0) return code;
      f.dropped[k] = 1;
      continue;
    }
    f.pivots[k] = d;
    f.log_determinant += std::log(d);
    ++f.rank;
  }
  return 0;
}

// The Schur complement of a factor whose columns are all in the dense tail: C itself in the
// analysis's order, straight from the stored values into the upper triangle by columns, each
// entry added to a zero as solve_rows adds it (the same bits).
void load_whole_tail(const SymbolicAnalysis& a, const double* values, LdlFactor& f) {
  const int32_t n = a.order;
  assert(a.dense_start == 0);
  for (int32_t k = 0; k < n; ++k) {
    if (k > 0 && k % kProgressColumns == 0) note_progress(abi::kMatrixProgressFactoring, k, n);
    double* column = f.dense.data() + int64_t{n} * k;
    std::fill(column, column + k + 1, 0.0);
    for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) column[a.row_indexes[p]] += values[a.value_pos[p]];
  }
}

// Frees the factor's copy of C's values.
void release_values(LdlFactor& f) { UninitializedVector<double>().swap(f.permuted_values); }

// The log-determinant: the logs of the kept pivots in column order, summed with the rounding of
// each addition carried (two-sum). The objective of a fit is a small difference of such sums
// over every level of a large model; a plain sum leaves it rounding that changes from one
// parameter point to the next.
double sum_of_logs(const std::vector<double>& pivots, const std::vector<uint8_t>& dropped) {
  double sum = 0.0, error = 0.0;
  for (std::size_t k = 0; k < pivots.size(); ++k) {
    if (dropped[k]) continue;
    const double x = std::log(pivots[k]);
    const double t = sum + x;
    const double back = t - sum;
    error += (sum - (t - back)) + (x - back);
    sum = t;
  }
  return sum + error;
}

}  // namespace

int64_t set_tail_batch_entries(int64_t entries) {
  return tail_batch_entries.exchange(entries > 0 ? entries : kTailBatchEntries, std::memory_order_relaxed);
}

PivotJudge::PivotJudge(const SymbolicAnalysis& a, const double* values, double tolerance,
                       const std::vector<uint8_t>& rules, LdlFactor& f)
    : a_(a),
      values_(values),
      tolerance_(tolerance),
      rules_(rules),
      f_(f),
      by_rounding_(a.fixed_columns < 0),
      sizes_(f.work.sizes) {
  const int32_t n = a.order;
  if (by_rounding_) {
    sizes_.assign(n, 0.0);
    tail_bounds_.assign(n - a.dense_start, 0.0);
  }
}

double PivotJudge::root_diagonal(int32_t k) const {
  return std::max(std::sqrt(std::fabs(values_[a_.diagonal_pos[k]])), kLeastRootDiagonal);
}

double PivotJudge::row_size(int32_t k) {
  const int32_t d0 = a_.dense_start, m = a_.order - d0;
  std::vector<double>& w = f_.work.inverse_row;
  if (w.size() != static_cast<size_t>(a_.order)) w.assign(a_.order, 0.0);
  w[k] = 1.0;
  double size = root_diagonal(k);
  // w_j = -sum_{j < r <= k} L(r, j) w_r, from the last column before k down; a dropped
  // column's entries are zero, and so is its w.
  if (k >= d0) {
    for (int32_t j = k - 1; j >= d0; --j) {
      if (f_.dropped[j]) continue;
      const double* column = block_ + int64_t{m} * (j - d0) - d0;  // column[r] = L(r, j)
      double v = 0.0;
      for (int32_t r = j + 1; r <= k; ++r) v -= column[r] * w[r];
      w[j] = v;
      size += std::fabs(v) * root_diagonal(j);
    }
  }
  // A sparse column's entries ascend by row; those of rows after k are not yet in the row.
  for (int32_t i = std::min(k, d0) - 1; i >= 0; --i) {
    if (f_.dropped[i]) continue;
    double v = 0.0;
    const int64_t b = a_.factor_starts[i], e = b + f_.work.filled[i];
    for (int64_t p = b; p < e && f_.rows[p] <= k; ++p) v -= f_.lower[p] * w[f_.rows[p]];
    w[i] = v;
    size += std::fabs(v) * root_diagonal(i);
  }
  std::fill(w.begin(), w.begin() + k + 1, 0.0);
  return size;
}

bool PivotJudge::drop(int32_t k, double d, double bound, int32_t& code) {
  code = 0;
  const PivotRule rule = pivot_rule_of(rules_, a_.perm[k]);
  if (rule == PivotRule::kDrop) return true;
  if (!std::isfinite(d)) {
    code = 103;
    return true;
  }
  const double root = root_diagonal(k);
  bound += root;
  if (rule == PivotRule::kKeep && d > 0.0) {
    if (by_rounding_) sizes_[k] = bound;
    return false;
  }
  const double scale = std::fabs(values_[a_.diagonal_pos[k]]);
  const double floor = tolerance_ * scale, margin = indefinite_margin(tolerance_) * scale;
  const double share = std::min(tolerance_, kRoundingShare);
  if (d > floor) {
    if (!by_rounding_ || d > share * bound * bound) {
      if (by_rounding_) sizes_[k] = bound;
      return false;
    }
  } else if (d >= -margin) {
    return true;
  }
  // Near what the bound lets rounding make of it, or clearly negative: its own size decides.
  const double size = row_size(k);
  const double square = size * size;
  if (d > floor && (!by_rounding_ || d > share * square)) {
    if (by_rounding_) sizes_[k] = size;
    return false;
  }
  if (d < -std::max(margin, kRoundingShare * square)) code = 103;
  return true;
}

bool PivotJudge::drop_tail(int32_t k, double d, const double* block, int32_t& code) {
  const int32_t d0 = a_.dense_start, m = a_.order - d0;
  block_ = block;
  double bound = 0.0;
  if (by_rounding_) {
    bound = tail_bounds_[k];
    for (int32_t j = 0; j < k; ++j) bound += std::fabs(block[k + int64_t{m} * j]) * sizes_[d0 + j];
  }
  return drop(d0 + k, d, bound, code);
}

bool drop_pivot(PivotRule rule, double d, double scale, double tolerance, int32_t& code) {
  code = 0;
  if (rule == PivotRule::kDrop) return true;
  if (!std::isfinite(d)) {
    code = 103;
    return true;
  }
  if (rule == PivotRule::kKeep && d > 0.0) return false;
  if (d > tolerance * scale) return false;
  if (d < -indefinite_margin(tolerance) * scale) code = 103;
  return true;
}

int32_t factor_ldl(const SymbolicAnalysis& a, const double* values, double tolerance,
                   const std::vector<uint8_t>& rules, LdlFactor& f, bool keep_values) {
  const int32_t n = a.order;
  const int64_t nl = a.factor_entries();
  f.valid = false;
  f.rows.resize(nl);   // every entry is written below
  f.lower.resize(nl);
  f.pivots.assign(n, 0.0);
  f.dropped.assign(n, 0);
  f.rank = 0;
  f.log_determinant = 0.0;

  const int32_t d0 = a.dense_start, m = n - d0;
  f.dense.resize(static_cast<size_t>(int64_t{m} * m));  // every element is written below
  // C's entries in the order the columns read them: one gather whose loads are independent.
  // A factor of the dense tail alone reads them once, straight into its block, and keeps the
  // gather only as the copy for factored_from.
  const auto stored = static_cast<int64_t>(a.value_pos.size());
  if (keep_values || d0 > 0) {
    f.permuted_values.resize(stored);
    for (int64_t p = 0; p < stored; ++p) f.permuted_values[p] = values[a.value_pos[p]];
  } else {
    release_values(f);
  }
  const double* cv = f.permuted_values.data();
  FactorWork& w = f.work;
  w.solve.y.assign(n, 0.0);
  w.solve.pattern.resize(n);
  w.solve.flag.assign(n, 0);
  w.filled.assign(n, 0);
  PivotJudge judge(a, values, tolerance, rules, f);
  if (int32_t code = solve_rows(a, cv, judge, 0, d0, f)) return code;
  if (m > 0) {
    // On one thread the tail rows are solved like the others, in one pass; on several, in the
    // three steps above. The two give the same factor.
    const int threads = tail_row_threads(a, w);
    const int32_t heavy_count = find_heavy_columns(a, w);
    if (d0 == 0) {
      load_whole_tail(a, values, f);
    } else if (threads > 1 || heavy_count > 0) {
      factor_tail_rows(a, cv, threads, heavy_count, judge.by_rounding() ? &judge.tail_bounds() : nullptr, f);
    } else {
      solve_rows(a, cv, judge, d0, n, f);
    }
    // The rows are formed: the gather is read no more.
    if (!keep_values) release_values(f);
    // The Schur complement's rows are its upper triangle's columns: mirrored to full.
    mirror_triangle(f.dense.data(), m, true);
    if (heavy_count > 0) subtract_heavy_columns(a, heavy_count, threads, f);
    w.scale.resize(m);
    w.tail_rules.resize(m);
    for (int32_t k = 0; k < m; ++k) {
      w.scale[k] = std::fabs(values[a.diagonal_pos[d0 + k]]);
      w.tail_rules[k] = static_cast<uint8_t>(pivot_rule_of(rules, a.perm[d0 + k]));
    }
    DenseTailResult tail;
    const int32_t rc = factor_dense_tail(f.dense.data(), m, w.scale.data(), tolerance,
                                         w.tail_rules.data(), f.pivots.data() + d0,
                                         f.dropped.data() + d0, tail, w.panel, &judge);
    if (rc != 0) return rc;
    f.log_determinant += tail.log_determinant;
    f.rank += tail.rank;
    auto columns = [&](int64_t first, int64_t end, int) {
      for (int64_t j = first; j < end; ++j) {
        int64_t p = a.factor_starts[d0 + j];
        for (int64_t i = j + 1; i < m; ++i, ++p) {
          f.rows[p] = d0 + static_cast<int32_t>(i);
          f.lower[p] = f.dense[i + int64_t{m} * j];
        }
      }
    };
    qor::host::parallel_for(m, kTailColumnsPerChunk, dense_threads(m, kTailCopyOrderPerThread), columns);
  }
  if (!keep_values) release_values(f);
#ifndef NDEBUG
  // Each sparse column got exactly the entries the analysis counted (none left unwritten).
  for (int32_t i = 0; i < d0; ++i) assert(w.filled[i] == a.factor_starts[i + 1] - a.factor_starts[i]);
#endif
  // Zero the rows of dropped pivots (their multipliers never entered later pivots). The dense
  // tail's columns have theirs zero already.
  if (std::find(f.dropped.begin(), f.dropped.end(), uint8_t{1}) != f.dropped.end()) {
    for (int64_t p = 0; p < a.factor_starts[d0]; ++p) {
      if (f.dropped[f.rows[p]]) f.lower[p] = 0.0;
    }
  }
  f.log_determinant = sum_of_logs(f.pivots, f.dropped);
  f.valid = true;
  return 0;
}

bool factored_from(const SymbolicAnalysis& a, const LdlFactor& f, const double* values,
                   int64_t count) {
  if (!f.valid || count != static_cast<int64_t>(a.value_pos.size()) ||
      f.permuted_values.size() != a.value_pos.size()) {
    return false;
  }
  // Compared as bits: -0 differs from 0, and a NaN equals itself. Branch-free within a block,
  // done at the first block that differs: values of a new point mostly differ early, while the
  // same point again reads them all.
  constexpr int64_t kBlock = 256;
  for (int64_t start = 0; start < count; start += kBlock) {
    const int64_t end = std::min(count, start + kBlock);
    bool same = true;
    for (int64_t p = start; p < end; ++p) {
      same &= std::bit_cast<uint64_t>(f.permuted_values[p]) ==
              std::bit_cast<uint64_t>(values[a.value_pos[p]]);
    }
    if (!same) return false;
  }
  return true;
}

namespace {

// x[r] = C- b[r] for R vectors held interleaved in w (element k of vector r at w[k R + r]):
// forward through L, the pivots, back through L'. Each vector gets the same operations in the
// same order whatever R is; a column whose value is 0 in a vector updates nothing in that
// vector.
template <int32_t R>
void solve_ldl_interleaved(const SymbolicAnalysis& a, const LdlFactor& f, const double* const* b, double* const* x,
                           double* w) {
  const int32_t n = a.order;
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t r = 0; r < R; ++r) w[int64_t{k} * R + r] = b[r][a.perm[k]];
  }
  for (int32_t j = 0; j < n; ++j) {
    const int64_t first = a.factor_starts[j], last = a.factor_starts[j + 1];
    for (int32_t r = 0; r < R; ++r) {
      const double wj = w[int64_t{j} * R + r];
      if (wj == 0.0) continue;
      for (int64_t p = first; p < last; ++p) w[int64_t{f.rows[p]} * R + r] -= f.lower[p] * wj;
    }
  }
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t r = 0; r < R; ++r) {
      double& v = w[int64_t{j} * R + r];
      v = f.dropped[j] ? 0.0 : v / f.pivots[j];
    }
  }
  for (int32_t j = n - 1; j >= 0; --j) {
    double s[R];
    for (int32_t r = 0; r < R; ++r) s[r] = w[int64_t{j} * R + r];
    for (int64_t p = a.factor_starts[j]; p < a.factor_starts[j + 1]; ++p) {
      const double l = f.lower[p];
      const double* v = w + int64_t{f.rows[p]} * R;
      for (int32_t r = 0; r < R; ++r) s[r] -= l * v[r];
    }
    for (int32_t r = 0; r < R; ++r) w[int64_t{j} * R + r] = f.dropped[j] ? 0.0 : s[r];
  }
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t r = 0; r < R; ++r) x[r][a.perm[k]] = w[int64_t{k} * R + r];
  }
}

}  // namespace

void solve_ldl(const SymbolicAnalysis& a, const LdlFactor& f, const double* b, double* x,
               double* w) {
  solve_ldl_interleaved<1>(a, f, &b, &x, w);
}

void solve_ldl_many(const SymbolicAnalysis& a, const LdlFactor& f, const double* const* b, double* const* x,
                    int32_t count, double* work) {
  static_assert(kSolveWidth == 4, "one instance per width below");
  assert(count >= 1 && count <= kSolveWidth);
  switch (count) {
    case 1:
      solve_ldl(a, f, b[0], x[0], work);
      break;
    case 2:
      solve_ldl_interleaved<2>(a, f, b, x, work);
      break;
    case 3:
      solve_ldl_interleaved<3>(a, f, b, x, work);
      break;
    default:
      solve_ldl_interleaved<4>(a, f, b, x, work);
      break;
  }
}

}  // namespace qor::matrix
