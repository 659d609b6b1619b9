// Supernodal solves for blocks of right-hand sides (blocked_solve.h). A block of r right-hand
// sides is held permuted and by rows, element (k, t) at X[k r + t]: seen column-major it is the
// r x n matrix X', so that the rows of one supernode are one contiguous r x w block and each
// product over a panel P is a blocked product on X' (X' L11^-T, X' L21', ...) by the dense
// tail's tile kernel (dense_kernels.h). The rows below a supernode lie apart: they are gathered
// into, or scattered from, a block of their own. Each block of right-hand sides is solved on
// one thread, with the blocks apart on the loop threads: the serial BLAS the runner loads is
// not safe to call from several threads at once, and the tile kernel gives every element the
// same sums whatever the thread.
#include "blocked_solve.h"

#include <algorithm>
#include <cstring>

#include "dense_kernels.h"
#include "qor/host/parallel.h"

namespace qor::matrix {
namespace {

// Supernodes narrower than this take plain loops: the tiles' set-up costs more than their
// products.
constexpr int32_t kLeastBlockedColumns = 4;

// Supernodes handed to one thread at a time while their panels are copied.
constexpr int64_t kPanelsPerChunk = 16;

// One supernode as the solves see it.
struct Node {
  int32_t first;        // its first column
  int32_t width;        // w
  int32_t below;        // s
  const int32_t* rows;  // the s rows below it, ascending
  int64_t ld;           // w + s
};

Node node_of(const SymbolicAnalysis& a, const LdlFactor& f, const SupernodePlan& plan, int32_t j) {
  const int32_t first = plan.starts[j], last = plan.starts[j + 1] - 1;
  const int64_t b = a.factor_starts[last];
  const auto below = static_cast<int32_t>(a.factor_starts[last + 1] - b);
  const int32_t width = last + 1 - first;
  return Node{first, width, below, f.rows.data() + b, int64_t{width} + below};
}

// True when column c + 1 continues the supernode of column c: column c's rows are c + 1 and
// then exactly those of column c + 1.
bool continues(const SymbolicAnalysis& a, const LdlFactor& f, int32_t c) {
  const int64_t b0 = a.factor_starts[c], b1 = a.factor_starts[c + 1], e1 = a.factor_starts[c + 2];
  if (b1 - b0 != e1 - b1 + 1 || f.rows[b0] != c + 1) return false;
  return std::equal(f.rows.data() + b0 + 1, f.rows.data() + b1, f.rows.data() + b1);
}

void make_plan(const SymbolicAnalysis& a, const LdlFactor& f, SupernodePlan& plan) {
  const int32_t n = a.order;
  plan.serial = 0;
  plan.usable = false;
  plan.starts.clear();
  plan.panel_starts.assign(1, 0);
  plan.wide_entries = 0;
  plan.most_rows_below = 0;
  std::vector<int32_t> node_of_column(static_cast<size_t>(n));
  for (int32_t j = 0; j < n;) {
    int32_t end = j + 1;
    while (end < n && end - j < kMostSupernodeColumns && continues(a, f, end - 1)) ++end;
    const auto node = static_cast<int32_t>(plan.starts.size());
    std::fill(node_of_column.begin() + j, node_of_column.begin() + end, node);
    plan.starts.push_back(j);
    const int64_t below = a.factor_starts[end] - a.factor_starts[end - 1];
    const int32_t width = end - j;
    plan.panel_starts.push_back(plan.panel_starts.back() + (width + below) * width);
    plan.most_rows_below = std::max(plan.most_rows_below, static_cast<int32_t>(below));
    if (width >= kWideSupernode) plan.wide_entries += a.factor_starts[end] - a.factor_starts[j];
    j = end;
  }
  plan.starts.push_back(n);
  // C's entries: column k of the permuted upper triangle holds rows i <= k, that is (k, i) of
  // the lower triangle, in column i's supernode at row k (its own columns, or the rows below).
  plan.value_at.resize(a.row_indexes.size());
  for (int32_t k = 0; k < n; ++k) {
    for (int64_t p = a.col_starts[k]; p < a.col_starts[k + 1]; ++p) {
      const int32_t i = a.row_indexes[p];
      const int32_t j = node_of_column[i];
      const Node node = node_of(a, f, plan, j);
      int64_t row;
      if (k < node.first + node.width) {
        row = k - node.first;
      } else {
        const int32_t* at = std::lower_bound(node.rows, node.rows + node.below, k);
        if (at == node.rows + node.below || *at != k) return;  // not on the factor's pattern
        row = node.width + (at - node.rows);
      }
      plan.value_at[p] = plan.panel_starts[j] + (i - node.first) * node.ld + row;
    }
  }
  plan.usable = true;
  plan.serial = a.serial;
}

// The panels of L and C for the current factor and values.
void fill_panels(const SymbolicAnalysis& a, const LdlFactor& f, const SparseStorage& s, int threads,
                 BlockedSolveWork& w) {
  const SupernodePlan& plan = w.plan;
  const auto nodes = static_cast<int64_t>(plan.starts.size()) - 1;
  const auto size = static_cast<size_t>(plan.panel_starts.back());
  w.lower.resize(size);
  w.values.resize(size);
  auto copy = [&](int64_t first, int64_t end, int) {
    for (int64_t j = first; j < end; ++j) {
      const Node node = node_of(a, f, plan, static_cast<int32_t>(j));
      double* lp = w.lower.data() + plan.panel_starts[j];
      // Column c holds L's entries from row c + 1 on, with zeros above them.
      for (int32_t c = 0; c < node.width; ++c) {
        std::fill(lp + c * node.ld, lp + c * node.ld + c + 1, 0.0);
        const int64_t b = a.factor_starts[node.first + c];
        const int64_t count = node.ld - c - 1;
        std::memcpy(lp + c * node.ld + c + 1, f.lower.data() + b, static_cast<size_t>(count) * sizeof(double));
      }
      std::fill(w.values.data() + plan.panel_starts[j], w.values.data() + plan.panel_starts[j + 1], 0.0);
    }
  };
  qor::host::parallel_for(nodes, kPanelsPerChunk, threads, copy);
  const auto stored = static_cast<int64_t>(a.value_pos.size());
  for (int64_t p = 0; p < stored; ++p) w.values[plan.value_at[p]] = s.values[a.value_pos[p]];
  // C11 of each panel full: its upper triangle from the lower.
  auto mirror = [&](int64_t first, int64_t end, int) {
    for (int64_t j = first; j < end; ++j) {
      const Node node = node_of(a, f, plan, static_cast<int32_t>(j));
      double* cp = w.values.data() + plan.panel_starts[j];
      for (int32_t c = 0; c < node.width; ++c) {
        for (int32_t i = c + 1; i < node.width; ++i) cp[c + i * node.ld] = cp[i + c * node.ld];
      }
    }
  };
  qor::host::parallel_for(nodes, kPanelsPerChunk, threads, mirror);
}

// X' = X' L11^-T (forward) or X' L11^-1 (back) for the r x w block xs, L11 the unit lower
// triangle of the panel p: column tiles in the order of the substitution, each taking the
// columns solved before it as one product, then solving within itself.
void solve_panel_forward(const Node& node, const double* p, double* xs, int32_t r) {
  const int64_t ld = node.ld;
  for (int32_t c0 = 0; c0 < node.width; c0 += kTileColumns) {
    const int32_t c1 = std::min(node.width, c0 + kTileColumns);
    multiply_tiles(xs + int64_t{c0} * r, r, r, c1 - c0, xs, r, p + c0, 1, ld, c0, -1.0, true);
    for (int32_t c = c0 + 1; c < c1; ++c) {
      double* xc = xs + int64_t{c} * r;
      for (int32_t t = c0; t < c; ++t) {
        const double l = p[c + t * ld];
        const double* xt = xs + int64_t{t} * r;
        for (int32_t i = 0; i < r; ++i) xc[i] -= l * xt[i];
      }
    }
  }
}

void solve_panel_back(const Node& node, const double* p, double* xs, int32_t r) {
  const int64_t ld = node.ld;
  const int32_t tiles = (node.width + kTileColumns - 1) / kTileColumns;
  for (int32_t tile = tiles - 1; tile >= 0; --tile) {
    const int32_t c0 = tile * kTileColumns, c1 = std::min(node.width, c0 + kTileColumns);
    multiply_tiles(xs + int64_t{c0} * r, r, r, c1 - c0, xs + int64_t{c1} * r, r, p + c1 + c0 * ld, ld, 1,
                   node.width - c1, -1.0, true);
    for (int32_t c = c1 - 1; c >= c0; --c) {
      double* xc = xs + int64_t{c} * r;
      for (int32_t t = c + 1; t < c1; ++t) {
        const double l = p[t + c * ld];
        const double* xt = xs + int64_t{t} * r;
        for (int32_t i = 0; i < r; ++i) xc[i] -= l * xt[i];
      }
    }
  }
}

// The rows below a node of the block x (r columns) gathered into g, r x s column-major.
void gather_below(const Node& node, const double* x, int32_t r, double* g) {
  for (int32_t t = 0; t < node.below; ++t) {
    std::memcpy(g + int64_t{t} * r, x + int64_t{node.rows[t]} * r, static_cast<size_t>(r) * sizeof(double));
  }
}

// x's rows below the node less g's columns.
void subtract_below(const Node& node, const double* g, int32_t r, double* x) {
  for (int32_t t = 0; t < node.below; ++t) {
    double* to = x + int64_t{node.rows[t]} * r;
    const double* from = g + int64_t{t} * r;
    for (int32_t i = 0; i < r; ++i) to[i] -= from[i];
  }
}

// The panels' factor as one solve: x = C- x for the block x (r right-hand sides) in place.
// `g` holds r x most_rows_below doubles.
void solve_block(const SupernodePlan& plan, const Node* nodes, int32_t count, const LdlFactor& f, const double* lower,
                 double* x, int32_t r, double* g) {
  // Forward: X' = X' L^-T, supernode by supernode.
  for (int32_t j = 0; j < count; ++j) {
    const Node& node = nodes[j];
    const double* p = lower + plan.panel_starts[j];
    double* xs = x + int64_t{node.first} * r;
    if (node.width < kLeastBlockedColumns) {
      for (int32_t c = 0; c < node.width; ++c) {
        const double* xc = xs + int64_t{c} * r;
        for (int32_t c2 = c + 1; c2 < node.width; ++c2) {
          const double l = p[c * node.ld + c2];
          double* to = xs + int64_t{c2} * r;
          for (int32_t i = 0; i < r; ++i) to[i] -= l * xc[i];
        }
        for (int32_t t = 0; t < node.below; ++t) {
          const double l = p[c * node.ld + node.width + t];
          double* to = x + int64_t{node.rows[t]} * r;
          for (int32_t i = 0; i < r; ++i) to[i] -= l * xc[i];
        }
      }
      continue;
    }
    solve_panel_forward(node, p, xs, r);
    if (node.below == 0) continue;
    multiply_tiles(g, r, r, node.below, xs, r, p + node.width, 1, node.ld, node.width, 1.0, false);
    subtract_below(node, g, r, x);
  }
  // The pivots: a dropped one gives 0.
  const int32_t n = plan.starts.back();
  for (int32_t k = 0; k < n; ++k) {
    double* row = x + int64_t{k} * r;
    if (f.dropped[k]) {
      std::fill(row, row + r, 0.0);
      continue;
    }
    const double d = f.pivots[k];
    for (int32_t i = 0; i < r; ++i) row[i] /= d;
  }
  // Back: X' = X' L^-1, from the last supernode.
  for (int32_t j = count - 1; j >= 0; --j) {
    const Node& node = nodes[j];
    const double* p = lower + plan.panel_starts[j];
    double* xs = x + int64_t{node.first} * r;
    if (node.width < kLeastBlockedColumns) {
      for (int32_t c = node.width - 1; c >= 0; --c) {
        double* xc = xs + int64_t{c} * r;
        for (int32_t t = 0; t < node.below; ++t) {
          const double l = p[c * node.ld + node.width + t];
          const double* from = x + int64_t{node.rows[t]} * r;
          for (int32_t i = 0; i < r; ++i) xc[i] -= l * from[i];
        }
        for (int32_t c2 = c + 1; c2 < node.width; ++c2) {
          const double l = p[c * node.ld + c2];
          const double* from = xs + int64_t{c2} * r;
          for (int32_t i = 0; i < r; ++i) xc[i] -= l * from[i];
        }
        if (f.dropped[node.first + c]) std::fill(xc, xc + r, 0.0);
      }
      continue;
    }
    if (node.below > 0) {
      gather_below(node, x, r, g);
      multiply_tiles(xs, r, r, node.width, g, r, p + node.width, node.ld, 1, node.below, -1.0, true);
    }
    solve_panel_back(node, p, xs, r);
    for (int32_t c = 0; c < node.width; ++c) {
      if (f.dropped[node.first + c]) std::fill(xs + int64_t{c} * r, xs + int64_t{c + 1} * r, 0.0);
    }
  }
}

// y -= C x for blocks x and y (r right-hand sides), C from its panels (lower triangle and
// diagonal; C11 full). `g` holds r x most_rows_below doubles.
void subtract_product(const SupernodePlan& plan, const Node* nodes, int32_t count, const double* values,
                      const double* x, int32_t r, double* y, double* g) {
  for (int32_t j = 0; j < count; ++j) {
    const Node& node = nodes[j];
    const double* p = values + plan.panel_starts[j];
    const double* xs = x + int64_t{node.first} * r;
    double* ys = y + int64_t{node.first} * r;
    if (node.width < kLeastBlockedColumns) {
      for (int32_t c = 0; c < node.width; ++c) {
        const double* xc = xs + int64_t{c} * r;
        double* yc = ys + int64_t{c} * r;
        const double d = p[c * node.ld + c];
        for (int32_t i = 0; i < r; ++i) yc[i] -= d * xc[i];
        for (int32_t c2 = c + 1; c2 < node.width; ++c2) {
          const double v = p[c * node.ld + c2];
          if (v == 0.0) continue;
          double* y2 = ys + int64_t{c2} * r;
          const double* x2 = xs + int64_t{c2} * r;
          for (int32_t i = 0; i < r; ++i) {
            y2[i] -= v * xc[i];
            yc[i] -= v * x2[i];
          }
        }
        for (int32_t t = 0; t < node.below; ++t) {
          const double v = p[c * node.ld + node.width + t];
          if (v == 0.0) continue;
          double* y2 = y + int64_t{node.rows[t]} * r;
          const double* x2 = x + int64_t{node.rows[t]} * r;
          for (int32_t i = 0; i < r; ++i) {
            y2[i] -= v * xc[i];
            yc[i] -= v * x2[i];
          }
        }
      }
      continue;
    }
    // Y'(own) -= X'(own) C11, Y'(below) -= X'(own) C21', Y'(own) -= X'(below) C21.
    multiply_tiles(ys, r, r, node.width, xs, r, p, node.ld, 1, node.width, -1.0, true);
    if (node.below == 0) continue;
    multiply_tiles(g, r, r, node.below, xs, r, p + node.width, 1, node.ld, node.width, 1.0, false);
    subtract_below(node, g, r, y);
    gather_below(node, x, r, g);
    multiply_tiles(ys, r, r, node.width, g, r, p + node.width, node.ld, 1, node.below, -1.0, true);
  }
}

}  // namespace

bool blocked_solve_fits(const SymbolicAnalysis& a, const LdlFactor& f, int32_t count, BlockedSolveWork& w) {
  if (count < kLeastBlockedRightHandSides || !f.valid) return false;
  const int64_t entries = a.factor_entries();
  if (entries < kLeastBlockedFactorEntries) return false;
  if (w.plan.serial != a.serial || a.serial == 0) make_plan(a, f, w.plan);
  return w.plan.usable && 2 * w.plan.wide_entries >= entries;
}

void solve_blocked(const SymbolicAnalysis& a, const LdlFactor& f, const SparseStorage& s, const double* rhs,
                   double* x, int32_t count, int threads, BlockedSolveWork& w) {
  const int32_t n = a.order;
  const SupernodePlan& plan = w.plan;
  const auto node_count = static_cast<int32_t>(plan.starts.size()) - 1;
  const int64_t blocks = (count + kBlockedSolveWidth - 1) / kBlockedSolveWidth;
  threads = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(threads, blocks), 1, blocks));
  fill_panels(a, f, s, threads, w);
  std::vector<Node> nodes(static_cast<size_t>(node_count));
  for (int32_t j = 0; j < node_count; ++j) nodes[j] = node_of(a, f, plan, j);
  // Each thread: the block's solution, its residual (then correction) and the gathered rows.
  const int64_t per_thread =
      2 * int64_t{kBlockedSolveWidth} * n + int64_t{kBlockedSolveWidth} * std::max(plan.most_rows_below, 1);
  w.scratch.resize(static_cast<size_t>(per_thread * threads));
  const int32_t* perm = a.perm.data();
  auto solve = [&](int64_t first, int64_t end, int worker) {
    double* xb = w.scratch.data() + per_thread * worker;
    double* rb = xb + int64_t{kBlockedSolveWidth} * n;
    double* g = rb + int64_t{kBlockedSolveWidth} * n;
    for (int64_t block = first; block < end; ++block) {
      const int64_t r0 = block * kBlockedSolveWidth;
      const auto r = static_cast<int32_t>(std::min<int64_t>(kBlockedSolveWidth, count - r0));
      for (int32_t t = 0; t < r; ++t) {
        const double* b = rhs + (r0 + t) * n;
        for (int32_t k = 0; k < n; ++k) xb[int64_t{k} * r + t] = b[perm[k]];
      }
      std::memcpy(rb, xb, static_cast<size_t>(int64_t{r} * n) * sizeof(double));
      solve_block(plan, nodes.data(), node_count, f, w.lower.data(), xb, r, g);
      // One step of refinement: x += C- (b - C x).
      subtract_product(plan, nodes.data(), node_count, w.values.data(), xb, r, rb, g);
      solve_block(plan, nodes.data(), node_count, f, w.lower.data(), rb, r, g);
      for (int32_t t = 0; t < r; ++t) {
        double* to = x + (r0 + t) * n;
        for (int32_t k = 0; k < n; ++k) to[perm[k]] = xb[int64_t{k} * r + t] + rb[int64_t{k} * r + t];
      }
    }
  };
  qor::host::parallel_for(blocks, 1, threads, solve);
}

}  // namespace qor::matrix
