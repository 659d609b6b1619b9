// Selected inversion by the Takahashi equations (Takahashi, Fagan & Chen 1973): with C = L D L',
// Z = C^-1 satisfies, column by column from the last,
//   Z(i, j) = -sum_{k in S_j} Z(i, k) L(k, j)  (i in S_j),   Z(j, j) = 1/d_j - sum_k L(k, j) Z(k, j)
// where S_j is the row pattern of column j of L. Only entries on the pattern of L are formed;
// the cost is about that of the factorization. Dropped pivots give zero rows and columns.
// The dense tail's block comes from dense_tail.h; a sparse column's dense rows pair with each
// other through that block, as a gathered product that reads nothing else, so it is formed for
// every column at once, on threads, before the columns are taken one after another. For the
// diagonal alone, the columns of the tree's leaves (read by no other column) reduce those pairs
// to one quadratic form.
#include <algorithm>
#include <atomic>

#include "dense_kernels.h"
#include "dense_tail.h"
#include "ldl_factor.h"
#include "qor/host/parallel.h"
#include "solver_progress.h"

namespace qor::matrix {
namespace {

// Multiply-adds of sparse columns that make one more thread worth waking, and leaf columns
// handed out at a time.
constexpr int64_t kColumnWorkPerThread = 250000;
constexpr int64_t kColumnsPerChunk = 16;
// What a thread past the first pays, in multiply-adds per column of the order, to set its
// positions scratch at each pass (as the factor's tail rows count theirs).
constexpr int64_t kScratchWorkPerColumn = 4;

// Threads for a pass of `work` multiply-adds whose threads past the first each set a scratch
// of `scratch` entries: one where the columns are too light to pay for it (a random
// intercept's single-entry columns over millions of levels).
int inverse_threads(int64_t work, int64_t scratch) {
  const int64_t per_thread = std::max(kColumnWorkPerThread, kScratchWorkPerColumn * scratch);
  return static_cast<int>(std::clamp<int64_t>(work / per_thread, 1, qor::host::loop_threads()));
}
// Columns with the same dense rows that take their pairs together (form_dense_pairs); the pairs
// scratch holds this many sums per dense row.
constexpr int32_t kSharedPairColumns = 4;
// The dense tail's order per thread of its copies into and out of the dense block.
constexpr int32_t kDenseCopyOrderPerThread = 128;

// out[c][a] -= sum_b Zd(r_a, r_b) l[c][b] over the dense rows r that C columns share (Zd
// symmetric, full): each pair read once, used for both of its rows and for every column. Row a
// sums its pairs b < a in two running sums (even and odd b) and adds them to t[a] last; rows
// go two at a time (a even, then a + 1), each with its own sums and each adding to t[b] after
// the rows before it. So every value of a column gets the operations of one row after another
// in the same order whatever C is, and 4 C sums run side by side. `t` holds C x count values.
template <int C>
void subtract_shared_dense_pairs(const double* zd, int32_t m, int32_t d0, const int32_t* rows,
                                 const double* const* l, int64_t count, double* const* out, double* t) {
  std::fill(t, t + C * count, 0.0);
  int64_t a = 0;
  for (; a + 1 < count; a += 2) {
    const double* zc = zd + int64_t{m} * (rows[a] - d0);
    const double* zn = zd + int64_t{m} * (rows[a + 1] - d0);
    const double z_aa = zc[rows[a] - d0], z_nn = zn[rows[a + 1] - d0];
    double la[C], ln[C], acc0[C], acc1[C], next0[C], next1[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      la[c] = l[c][a];
      ln[c] = l[c][a + 1];
      acc0[c] = z_aa * la[c];
      acc1[c] = 0.0;
      next0[c] = z_nn * ln[c];
      next1[c] = 0.0;
    }
    // a is even: the pairs of both rows below a, two at a time.
    for (int64_t b = 0; b < a; b += 2) {
      const int32_t r0 = rows[b] - d0, r1 = rows[b + 1] - d0;
      const double z0 = zc[r0], z1 = zc[r1], y0 = zn[r0], y1 = zn[r1];
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        const double* lc = l[c];
        double* tc = t + c * count;
        acc0[c] += z0 * lc[b];
        acc1[c] += z1 * lc[b + 1];
        next0[c] += y0 * lc[b];
        next1[c] += y1 * lc[b + 1];
        tc[b] += z0 * la[c];
        tc[b + 1] += z1 * la[c];
        tc[b] += y0 * ln[c];
        tc[b + 1] += y1 * ln[c];
      }
    }
    // Row a + 1's last pair is (a + 1, a).
    const double y = zn[rows[a] - d0];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      double* tc = t + c * count;
      tc[a] += acc0[c] + acc1[c];
      next0[c] += y * l[c][a];
      tc[a] += y * ln[c];
      tc[a + 1] += next0[c] + next1[c];
    }
  }
  if (a < count) {
    // The last row of an odd count (a even: its pairs come two at a time).
    const double* zc = zd + int64_t{m} * (rows[a] - d0);
    const double z_aa = zc[rows[a] - d0];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      const double* lc = l[c];
      double* tc = t + c * count;
      const double la = lc[a];
      double acc0 = z_aa * la, acc1 = 0.0;
      for (int64_t b = 0; b < a; b += 2) {
        const double z0 = zc[rows[b] - d0], z1 = zc[rows[b + 1] - d0];
        acc0 += z0 * lc[b];
        acc1 += z1 * lc[b + 1];
        tc[b] += z0 * la;
        tc[b + 1] += z1 * la;
      }
      tc[a] += acc0 + acc1;
    }
  }
  for (int c = 0; c < C; ++c) {
    for (int64_t b = 0; b < count; ++b) out[c][b] -= t[c * count + b];
  }
}

// The pairs of one column.
void subtract_dense_pairs(const double* zd, int32_t m, int32_t d0, const int32_t* rows,
                          const double* l, int64_t count, double* out, double* t) {
  subtract_shared_dense_pairs<1>(zd, m, d0, rows, &l, count, &out, t);
}

// l' Zd l over the dense rows r of one column: the off-diagonal pairs once each, doubled. As in
// subtract_dense_pairs, rows go two at a time, each row's sums kept apart and added to the
// totals in row order.
double dense_quadratic_form(const double* zd, int32_t m, int32_t d0, const int32_t* rows,
                            const double* l, int64_t count) {
  double diagonal = 0.0, off = 0.0;
  int64_t a = 0;
  for (; a + 1 < count; a += 2) {
    const double* zc = zd + int64_t{m} * (rows[a] - d0);
    const double* zn = zd + int64_t{m} * (rows[a + 1] - d0);
    const double la = l[a], ln = l[a + 1];
    double acc0 = 0.0, acc1 = 0.0, next0 = 0.0, next1 = 0.0;
    for (int64_t b = 0; b < a; b += 2) {
      const int32_t r0 = rows[b] - d0, r1 = rows[b + 1] - d0;
      acc0 += zc[r0] * l[b];
      acc1 += zc[r1] * l[b + 1];
      next0 += zn[r0] * l[b];
      next1 += zn[r1] * l[b + 1];
    }
    diagonal += zc[rows[a] - d0] * la * la;
    off += la * (acc0 + acc1);
    next0 += zn[rows[a] - d0] * l[a];
    diagonal += zn[rows[a + 1] - d0] * ln * ln;
    off += ln * (next0 + next1);
  }
  if (a < count) {
    const double* zc = zd + int64_t{m} * (rows[a] - d0);
    const double la = l[a];
    double acc0 = 0.0, acc1 = 0.0;
    for (int64_t b = 0; b < a; b += 2) {
      acc0 += zc[rows[b] - d0] * l[b];
      acc1 += zc[rows[b + 1] - d0] * l[b + 1];
    }
    diagonal += zc[rows[a] - d0] * la * la;
    off += la * (acc0 + acc1);
  }
  return diagonal + 2.0 * off;
}

// Columns no other column reads: the leaves of the elimination tree.
void find_tree_leaves(const SymbolicAnalysis& a, std::vector<uint8_t>& leaf) {
  leaf.assign(a.order, 1);
  for (int32_t j = 0; j < a.order; ++j) {
    if (a.parent[j] >= 0) leaf[a.parent[j]] = 0;
  }
}

// First entry of column j that lies in the dense tail (rows ascend).
int64_t dense_split(const SymbolicAnalysis& a, const LdlFactor& f, int32_t j) {
  const int64_t b = a.factor_starts[j];
  int64_t split = a.factor_starts[j + 1];
  while (split > b && f.rows[split - 1] >= a.dense_start) --split;
  return split;
}

}  // namespace

namespace {

// How a column's entries in the dense rows start.
enum class DensePairs {
  kSubtract,       // from zero, less its pairs through the dense block: -Zd l
  kFormed,         // already -Zd l (form_dense_pairs)
  kQuadraticForm,  // a leaf, for its diagonal alone (see below)
};

// Column j of the inverse below the diagonal (in z.lower) and its diagonal, from the columns
// of its pattern.
void invert_column(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z, int32_t j,
                   DensePairs dense, int32_t* position, double* pairs) {
  const int32_t d0 = a.dense_start, m = a.order - d0;
  const int64_t b = a.factor_starts[j], e = a.factor_starts[j + 1];
  if (f.dropped[j]) {
    std::fill(z.lower.begin() + b, z.lower.begin() + e, 0.0);
    return;
  }
  // Rows ascend: the dense rows of column j are the entries from `split` on.
  const int64_t split = dense_split(a, f, j);
  std::fill(z.lower.begin() + b, z.lower.begin() + (dense == DensePairs::kFormed ? split : e), 0.0);
  for (int64_t p = b; p < e; ++p) position[f.rows[p]] = static_cast<int32_t>(p - b);
  // A leaf's dense pairs, for its diagonal alone: Z(j, j) gains l' Zd l instead of its
  // dense entries -Zd l (left out until complete_selected_inverse).
  double dense_form = 0.0;
  if (dense == DensePairs::kQuadraticForm) {
    dense_form = dense_quadratic_form(z.dense.data(), m, d0, f.rows.data() + split,
                                      f.lower.data() + split, e - split);
  } else if (dense == DensePairs::kSubtract) {
    subtract_dense_pairs(z.dense.data(), m, d0, f.rows.data() + split,
                         f.lower.data() + split, e - split, z.lower.data() + split, pairs);
  }
  for (int64_t p = b; p < split; ++p) {
    const int32_t k = f.rows[p];
    const double lkj = f.lower[p];
    // Z(k, j) -= Z(k, k) L(k, j); entries of column k pair with the other rows of S_j. Z(k, j)
    // is summed in a register: every r lies below k, so no write to Z(r, j) is to it.
    double zkj = z.lower[p] - z.diagonal[k] * lkj;
    for (int64_t q = a.factor_starts[k]; q < a.factor_starts[k + 1]; ++q) {
      const int32_t at = position[f.rows[q]];
      if (at < 0) continue;
      const int64_t r = b + at;
      z.lower[r] -= z.lower[q] * lkj;  // Z(r, j) -= Z(r, k) L(k, j)
      zkj -= z.lower[q] * f.lower[r];  // Z(k, j) -= Z(r, k) L(r, j)
    }
    z.lower[p] = zkj;
  }
  double s = 1.0 / f.pivots[j] + dense_form;
  for (int64_t p = b; p < e; ++p) {
    s -= f.lower[p] * z.lower[p];
    position[f.rows[p]] = -1;
  }
  z.diagonal[j] = s;
}

// The columns of a pass done on any thread, told to the progress routine from the calling
// thread (worker 0) once it has seen kProgressColumns more of them done.
class PassProgress {
 public:
  explicit PassProgress(int64_t total) : total_(total) {}
  void add(int64_t columns, int worker) {
    const int64_t done = done_.fetch_add(columns, std::memory_order_relaxed) + columns;
    if (worker != 0 || done < next_) return;
    next_ = done + kProgressColumns;
    note_progress(abi::kMatrixProgressInverting, done, total_);
  }

 private:
  std::atomic<int64_t> done_{0};
  int64_t next_ = kProgressColumns;  // read and written by worker 0 only
  int64_t total_;
};

// Runs columns(first, last, position, pairs) over z.columns, which lists every kept sparse
// column j that is a leaf (`leaves`) or is not, from the last, in chunks on threads when the
// work pays for them: the multiply-adds of the columns' whole patterns, or of their dense rows
// alone (`dense_rows`). A leaf's column reads only columns that are no leaves and writes only
// its own entries, so the leaves may go in any order once the other columns are done; so may
// every column's pairs of dense rows, which read the dense block and L alone. `pairs` holds
// kSharedPairColumns (order - dense_start) values.
template <typename Columns>
void for_each_column_range(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z,
                           bool leaves, bool dense_rows, bool positions, Columns columns_of) {
  const int32_t d0 = a.dense_start, m = a.order - d0;
  z.columns.clear();
  int64_t work = 0;
  for (int32_t j = d0 - 1; j >= 0; --j) {
    if (static_cast<bool>(z.leaf[j]) != leaves || f.dropped[j]) continue;
    z.columns.push_back(j);
    const int64_t count = a.factor_starts[j + 1] - (dense_rows ? dense_split(a, f, j) : a.factor_starts[j]);
    work += count + count * count / 2;
  }
  const auto columns = static_cast<int64_t>(z.columns.size());
  const int threads = inverse_threads(work, positions ? a.order : 0);
  if (static_cast<int>(z.threads.size()) < threads - 1) z.threads.resize(threads - 1);
  for (int t = 0; t + 1 < threads; ++t) {
    InverseScratch& s = z.threads[t];
    if (positions) s.position.assign(a.order, -1);
    s.pairs.resize(kSharedPairColumns * static_cast<size_t>(m));
  }
  PassProgress progress(columns);
  auto run = [&](int64_t first, int64_t last, int worker) {
    InverseScratch* s = worker == 0 ? nullptr : &z.threads[worker - 1];
    int32_t* position = s == nullptr ? z.position.data() : s->position.data();
    double* pairs = s == nullptr ? z.pairs.data() : s->pairs.data();
    columns_of(first, last, position, pairs);
    progress.add(last - first, worker);
  };
  qor::host::parallel_for(columns, kColumnsPerChunk, threads, run);
}

// Runs column(j, position, pairs) for every column of for_each_column_range, one at a time.
template <typename Column>
void for_each_column(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z,
                     bool leaves, bool dense_rows, bool positions, Column column) {
  for_each_column_range(a, f, z, leaves, dense_rows, positions,
                        [&](int64_t first, int64_t last, int32_t* position, double* pairs) {
                          for (int64_t l = first; l < last; ++l) column(z.columns[l], position, pairs);
                        });
}

// Whether columns i and j of L have the same rows in the dense tail.
bool same_dense_rows(const SymbolicAnalysis& a, const LdlFactor& f, int32_t i, int32_t j) {
  const int64_t si = dense_split(a, f, i), sj = dense_split(a, f, j);
  const int64_t count = a.factor_starts[i + 1] - si;
  return count == a.factor_starts[j + 1] - sj &&
         std::equal(f.rows.begin() + si, f.rows.begin() + si + count, f.rows.begin() + sj);
}

// The entries of the kept columns that are no leaves in the dense rows: -Zd l, each column's
// from its own L alone (its other entries are made column by column after).
void form_dense_pairs(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z) {
  const int32_t d0 = a.dense_start, m = a.order - d0;
  if (m == 0) return;
  // Neighbouring columns of a chain often share their dense rows: up to kSharedPairColumns
  // such columns take the pairs together, each pair of the dense block read once for all.
  for_each_column_range(a, f, z, false, true, false, [&](int64_t first, int64_t last, int32_t*, double* pairs) {
    for (int64_t l = first; l < last;) {
      const int32_t j = z.columns[l];
      const int64_t split = dense_split(a, f, j), count = a.factor_starts[j + 1] - split;
      const double* l_of[kSharedPairColumns];
      double* out[kSharedPairColumns];
      int32_t shared = 0;
      do {
        const int64_t start = shared == 0 ? split : dense_split(a, f, z.columns[l + shared]);
        std::fill(z.lower.begin() + start, z.lower.begin() + start + count, 0.0);
        l_of[shared] = f.lower.data() + start;
        out[shared] = z.lower.data() + start;
        ++shared;
      } while (shared < kSharedPairColumns && l + shared < last && same_dense_rows(a, f, j, z.columns[l + shared]));
      const double* zd = z.dense.data();
      const int32_t* rows = f.rows.data() + split;
      switch (shared) {
        case 4:
          subtract_shared_dense_pairs<4>(zd, m, d0, rows, l_of, count, out, pairs);
          break;
        case 3:
          subtract_shared_dense_pairs<3>(zd, m, d0, rows, l_of, count, out, pairs);
          break;
        case 2:
          subtract_shared_dense_pairs<2>(zd, m, d0, rows, l_of, count, out, pairs);
          break;
        default:
          subtract_shared_dense_pairs<1>(zd, m, d0, rows, l_of, count, out, pairs);
          break;
      }
      l += shared;
    }
  });
}

// The columns j with group[j] >= 0 by group (0 .. groups - 1), each group's from the last
// column: group g's columns are columns[starts[g] .. starts[g + 1]).
void group_columns(const std::vector<int32_t>& group, int32_t groups, std::vector<int64_t>& starts,
                   std::vector<int32_t>& columns) {
  const auto n = static_cast<int32_t>(group.size());
  starts.assign(static_cast<size_t>(groups) + 1, 0);
  for (int32_t j = 0; j < n; ++j) {
    if (group[j] >= 0) ++starts[group[j] + 1];
  }
  for (int32_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  columns.resize(static_cast<size_t>(starts[groups]));
  std::vector<int64_t> next(starts.begin(), starts.end() - 1);
  for (int32_t j = n - 1; j >= 0; --j) {
    if (group[j] >= 0) columns[next[group[j]]++] = j;
  }
}

// The kept and dropped columns that are no leaves, each after every column it reads: those of
// the elimination tree's upper part depth by depth from its roots (the columns of one depth
// read only columns above them, so they go side by side on threads), and below it the
// subtrees, whose columns read their ancestors only, side by side on threads. A subtree goes
// to the threads when its work is at most a share of the whole: each column's work is the
// entries of the sparse columns it reads, and the upper part is what lies above the subtrees.
// A column's entries depend on the columns it reads alone, not on what runs beside it.
void invert_inner_columns(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z) {
  const int32_t d0 = a.dense_start, m = a.order - d0;
  std::vector<int64_t>& work = z.subtree_work;
  work.assign(d0, 0);
  int64_t total = 0;
  for (int32_t j = 0; j < d0; ++j) {
    if (z.leaf[j]) continue;
    const int64_t split = dense_split(a, f, j);
    int64_t w = 1;
    for (int64_t p = a.factor_starts[j]; p < split; ++p) w += a.factor_starts[f.rows[p] + 1] - a.factor_starts[f.rows[p]];
    work[j] += w;  // children (lower numbers) have added theirs
    total += w;
    if (a.parent[j] >= 0 && a.parent[j] < d0) work[a.parent[j]] += work[j];
  }
  const int threads = inverse_threads(total, a.order);
  const int64_t share = threads == 1 ? total + 1 : total / (4 * threads);
  if (static_cast<int>(z.threads.size()) < threads - 1) z.threads.resize(threads - 1);
  for (int t = 0; t + 1 < threads; ++t) {
    z.threads[t].position.assign(a.order, -1);
    z.threads[t].pairs.resize(static_cast<size_t>(m));
  }
  int64_t inner = 0;
  for (int32_t j = 0; j < d0; ++j) inner += z.leaf[j] ? 0 : 1;
  PassProgress progress(inner);
  auto invert = [&](int32_t j, int worker) {
    InverseScratch* s = worker == 0 ? nullptr : &z.threads[worker - 1];
    invert_column(a, f, z, j, DensePairs::kFormed, s == nullptr ? z.position.data() : s->position.data(),
                  s == nullptr ? z.pairs.data() : s->pairs.data());
    progress.add(1, worker);
  };
  // Each column's subtree (-1: the upper part), from the last column, so a parent comes first;
  // a column of the upper part below its parents there.
  std::vector<int32_t>& task = z.subtree_of;
  std::vector<int32_t>& depth = z.upper_depth;
  task.assign(d0, -1);
  depth.assign(d0, -1);
  int32_t tasks = 0, depths = 0;
  for (int32_t j = d0 - 1; j >= 0; --j) {
    if (z.leaf[j]) continue;
    const int32_t p = a.parent[j];
    const int32_t above = p >= 0 && p < d0 ? task[p] : -1;
    if (above >= 0) {
      task[j] = above;
    } else if (work[j] <= share) {
      task[j] = tasks++;
    } else {
      depth[j] = p >= 0 && p < d0 ? depth[p] + 1 : 0;
      depths = std::max(depths, depth[j] + 1);
    }
  }
  group_columns(depth, depths, z.depth_starts, z.upper_columns);
  const std::vector<int64_t>& level = z.depth_starts;
  for (int32_t d = 0; d < depths; ++d) {
    const int64_t first = level[d], count = level[d + 1] - first;
    if (threads == 1 || count == 1) {
      for (int64_t c = first; c < first + count; ++c) invert(z.upper_columns[c], 0);
      continue;
    }
    auto run = [&](int64_t begin, int64_t end, int worker) {
      for (int64_t c = begin; c < end; ++c) invert(z.upper_columns[first + c], worker);
    };
    qor::host::parallel_for(count, 1, static_cast<int>(std::min<int64_t>(threads, count)), run);
  }
  if (tasks == 0) return;
  // The subtrees' columns by subtree, each from the last.
  group_columns(task, tasks, z.subtree_starts, z.columns);
  const std::vector<int64_t>& starts = z.subtree_starts;
  auto run = [&](int64_t first, int64_t last, int worker) {
    for (int64_t t = first; t < last; ++t) {
      for (int64_t c = starts[t]; c < starts[t + 1]; ++c) invert(z.columns[c], worker);
    }
  };
  qor::host::parallel_for(tasks, 1, threads, run);
}

}  // namespace

void invert_on_pattern(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z,
                       bool diagonal_only) {
  const int32_t n = a.order;
  z.diagonal.assign(n, 0.0);
  const int32_t d0 = a.dense_start, m = n - d0;
  // The sparse columns are cleared as they are reached; the dense tail's block is the dense
  // columns' inverse.
  z.lower.resize(static_cast<size_t>(a.factor_starts[d0]));
  z.dense.resize(static_cast<size_t>(int64_t{m} * m));
  if (m > 0) {
    // The dense tail's L from its columns in `lower` (contiguous, below the diagonal).
    auto copy_in = [&](int64_t first, int64_t end, int) {
      for (int64_t j = first; j < end && j + 1 < m; ++j) {
        const double* column = f.lower.data() + a.factor_starts[d0 + j];
        std::copy(column, column + (m - 1 - j), z.dense.data() + (j + 1) + int64_t{m} * j);
      }
    };
    qor::host::parallel_for(m, kColumnsPerChunk, dense_threads(m, kDenseCopyOrderPerThread), copy_in);
    // With no sparse column to pair through the block, the diagonal alone needs only its own
    // sums: the block is finished when the inverse is completed.
    begin_dense_inverse(z.dense.data(), m, f.pivots.data() + d0, f.dropped.data() + d0);
    z.dense_formed = !(diagonal_only && d0 == 0);
    if (z.dense_formed) {
      finish_dense_inverse(z.dense.data(), m, f.pivots.data() + d0, f.dropped.data() + d0);
      for (int32_t j = 0; j < m; ++j) z.diagonal[d0 + j] = z.dense[j + int64_t{m} * j];
    } else {
      dense_inverse_diagonal(z.dense.data(), m, f.pivots.data() + d0, f.dropped.data() + d0, z.diagonal.data() + d0);
    }
  }
  z.position.assign(n, -1);
  z.pairs.resize(kSharedPairColumns * static_cast<size_t>(m));
  find_tree_leaves(a, z.leaf);
  // The columns other columns read, their pairs of dense rows first, then the rest of them, on
  // threads where their subtrees allow; then the leaves.
  form_dense_pairs(a, f, z);
  for (int32_t j = 0; j < d0; ++j) {
    if (z.leaf[j] && f.dropped[j]) std::fill(z.lower.begin() + a.factor_starts[j], z.lower.begin() + a.factor_starts[j + 1], 0.0);
  }
  invert_inner_columns(a, f, z);
  const DensePairs leaf_pairs = diagonal_only ? DensePairs::kQuadraticForm : DensePairs::kSubtract;
  for_each_column(a, f, z, true, false, true, [&](int32_t j, int32_t* position, double* pairs) {
    invert_column(a, f, z, j, leaf_pairs, position, pairs);
  });
  z.complete = !diagonal_only;
}

void lend_dense_block(LdlFactor& f, SelectedInverse& z, bool to_inverse) {
  UninitializedVector<double>& from = to_inverse ? f.dense : z.dense;
  UninitializedVector<double>& to = to_inverse ? z.dense : f.dense;
  if (to.capacity() == 0) to.swap(from);
}

void complete_selected_inverse(const SymbolicAnalysis& a, const LdlFactor& f, SelectedInverse& z) {
  if (z.complete) return;
  const int32_t d0 = a.dense_start, m = a.order - d0;
  if (!z.dense_formed) {
    finish_dense_inverse(z.dense.data(), m, f.pivots.data() + d0, f.dropped.data() + d0);
    z.dense_formed = true;
  }
  find_tree_leaves(a, z.leaf);
  z.pairs.resize(static_cast<size_t>(m));
  for_each_column(a, f, z, true, true, false, [&](int32_t j, int32_t*, double* pairs) {
    const int64_t split = dense_split(a, f, j), e = a.factor_starts[j + 1];
    subtract_dense_pairs(z.dense.data(), m, d0, f.rows.data() + split, f.lower.data() + split,
                         e - split, z.lower.data() + split, pairs);
  });
  z.complete = true;
}

double selected_inverse_at(const SymbolicAnalysis& a, const LdlFactor& f,
                           const SelectedInverse& z, int32_t i, int32_t k) {
  if (i == k) return z.diagonal[i];
  if (i < k) std::swap(i, k);
  const int32_t d0 = a.dense_start;
  if (k >= d0) return z.dense[static_cast<size_t>(i - d0) + static_cast<size_t>(k - d0) * (a.order - d0)];
  auto first = f.rows.begin() + a.factor_starts[k], last = f.rows.begin() + a.factor_starts[k + 1];
  auto it = std::lower_bound(first, last, i);
  if (it == last || *it != i) return 0.0;
  return z.lower[it - f.rows.begin()];
}

}  // namespace qor::matrix
