// The sweep driver: pivot choice with a ratio margin, tolerance hand-off to the pivot
// sweep, zeroing of unswept pivots, and the module's threaded sweep whose rank-one
// update is split into row ranges of about equal packed size.
#include "numeric/sweep_range.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "numeric/numeric_host.h"
#include "numeric/packed_index.h"
#include "numeric/sweep_pivot.h"

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kRatioMargin = 1.053671212772351e-8;
constexpr double kFlushDiagonal = 1.110223024625157e-16;


bool has_option(const char* options, char letter) {
  return options != nullptr && std::strchr(options, letter) != nullptr;
}

}  // namespace

void open_sweep_threads(int thread_count, int n, int threshold, bool force, SweepThreads* ctx) {
  *ctx = SweepThreads{};
  ctx->n = n;
  if (threshold == 0) threshold = kSweepThreadThreshold;
  if ((thread_count <= 1 || n < threshold) && !force) {
    ctx->serial = true;
    ctx->work = allocate_numeric<double>(NumericAllocator::secondary, n > 0 ? n : 1);
    return;
  }
  int t = thread_count < 1 ? 1 : thread_count;
  ctx->serial = false;
  ctx->item_count = t;
  ctx->items = allocate_numeric<SweepWorkItem>(NumericAllocator::secondary, t);
  ctx->work = allocate_numeric<double>(NumericAllocator::secondary, 2 * (n > 0 ? n : 1));
  // Row j holds j + 1 entries, so the rows before r hold about r²/2 and equal shares end at
  // n·sqrt(i/t). For n = 1000 and t = 4, step is 500 and the ends are 500, 707, 866 and 1000; the
  // first two ranges hold 125250 and 125028 entries.
  double step = std::trunc(std::sqrt(1.0 / t) * n);
  int start = 0;
  for (int i = 0; i < t; ++i) {
    int end = i == t - 1 ? n : static_cast<int>(std::trunc(std::sqrt(i + 1.0) * step));
    if (end > n) end = n;
    // With more workers than rows some ranges come out empty (first == end), and their items
    // update nothing.
    if (end < start) end = start;
    ctx->items[i] = SweepWorkItem{start, end, n, 0, nullptr, nullptr, nullptr, {}};
    start = end;
  }
  zpudi(&ctx->pool, t, kPoolFailuresFatal, sweep_rows_worker);
}

void close_sweep_threads(SweepThreads* ctx) {
  release_numeric(NumericAllocator::secondary, ctx->work);
  ctx->work = nullptr;
  if (!ctx->serial) {
    release_numeric(NumericAllocator::secondary, ctx->items);
    ctx->items = nullptr;
    destroy_thread_pool(&ctx->pool);
  }
}

void sweep_rows_worker(void*, void* item) {
  auto* w = static_cast<SweepWorkItem*>(item);
  // The items' row ranges do not overlap, and row and col are only read, so the workers need no
  // lock.
  run_pool_item(&w->outcome,
                [w] { update_swept_rows(w->a, w->k, w->first, w->end, w->row, w->col); });
}

void sweep(double* a, int k, char* status, double tol, SweepThreads* ctx) {
  const NumericHostServices& host = numeric_host();
  int n = ctx->n;
  if (ctx->serial) {
    host.sweep_pivot(a, k, n, status, ctx->work, tol);
    host.after_sweep();
    return;
  }
  if (k < 0 || k >= n) {
    char note[64];
    std::snprintf(note, sizeof note, "sweep: invalid k: %i", k);
    host.diagnostic_note(note);
    return;
  }
  double* col = ctx->work;
  double* row = ctx->work + n;
  // On false no rows are updated and after_sweep is not called.
  if (!prepare_pivot_sweep(a, k, n, status, tol, col, row)) return;
  for (int i = 0; i < ctx->item_count; ++i) {
    SweepWorkItem* w = &ctx->items[i];
    w->k = k;
    w->a = a;
    w->row = row;
    w->col = col;
    enqueue_pool_work(&ctx->pool, w);
  }
  // The wait must come before the next sweep, which refills the row and col buffers and the items
  // the workers are reading.
  finish_pool_batch(zpudlwt(&ctx->pool), ctx->items, ctx->item_count, "sweep: a worker failed");
  host.after_sweep();
}

int sweep_range(double* a, int s, int e, int n, char* status, double* ref, double* work,
                double tol, double* log_det, const char* options, SweepThreads* ctx,
                int thread_count) {
  const NumericHostServices& host = numeric_host();
  SweepThreads own{};
  // Closes a context opened here, also when the step ends inside a sweep.
  struct OwnedContext {
    // Stays null for a context passed in by the caller, which is therefore left open for further
    // sweeps.
    SweepThreads* ctx = nullptr;
    ~OwnedContext() {
      if (ctx != nullptr) close_sweep_threads(ctx);
    }
  } owned;
  if (ctx == nullptr && n > kSweepThreadThreshold) {
    if (thread_count < 0) thread_count = host.cpu_count();
    if (thread_count > 1) {
      open_sweep_threads(thread_count, n, 0, false, &own);
      ctx = &own;
      owned.ctx = &own;
    }
  }
  if (s < 0) s = 0;
  if (e > n - 1) e = n - 1;
  double bar = tol >= 0.0 ? tol : -tol;
  // The real tolerance test is the ratio test below, so the pivot sweep gets a tiny threshold with
  // the same sign: tol = 1e-8 gives bar 1e-8 and handed 2.2e-308, tol = -1e-8 gives bar 1e-8 and
  // handed -2.2e-308, and tol = 0 hands on 0.
  double handed = tol >= 0.0 ? std::fmin(tol, kSmallestNormal) : -kSmallestNormal;
  bool absolute = tol < 0.0;
  if (log_det) *log_det = 0.0;
  if (has_option(options, '0'))
    for (int k = 0; k < n; ++k) status[k] = '0';
  if (has_option(options, 'd') && n > 0 && ref != nullptr) {
    bool flush = has_option(options, 'f');
    for (int k = 0; k < n; ++k) {
      double d = a[packed_lower_index(k, k)];
      // A reference of 0 excludes the pivot from the choice below, which also avoids dividing by
      // it.
      ref[k] = flush && std::fabs(d) <= kFlushDiagonal ? 0.0 : d;
    }
  }
  int count = 0;
  // Each pass sweeps one pivot and recomputes the ratios, because a sweep changes the diagonals of
  // the remaining candidates.
  for (int pass = s; pass <= e; ++pass) {
    double running = bar;
    double best = 0.0;
    int chosen = -1;
    for (int k = s; k <= e; ++k) {
      if (status[k] != '0') continue;
      double ratio;
      if (ref != nullptr) {
        if (ref[k] == 0.0) continue;
        ratio = a[packed_lower_index(k, k)] / std::fabs(ref[k]);
      } else {
        ratio = a[packed_lower_index(k, k)];
      }
      if (absolute) ratio = std::fabs(ratio);
      // A later candidate must beat the best so far by the margin, so near ties go to the lowest
      // index: of 0.5, 0.5 + 5e-9 and 0.6, the second is passed over and the third is chosen. A
      // NaN ratio fails the comparison.
      if (ratio > running) {
        best = ratio;
        chosen = k;
        running = ratio + kRatioMargin;
      }
    }
    if (chosen < 0 || !(best > bar)) break;
    // Must precede the sweep, which replaces the pivot b by 1/b. For the matrix with diagonal 4, 3
    // and off-diagonal 2, the pivots are 4 and 3 - 2·2/4 = 2, and the sum is log 8, the log
    // determinant.
    if (log_det) *log_det += std::log(a[packed_lower_index(chosen, chosen)]);
    if (ctx != nullptr)
      sweep(a, chosen, status, handed, ctx);
    else
      host.sweep_pivot(a, chosen, n, status, work, handed);
    ++count;
  }
  if (has_option(options, 'z')) {
    for (int k = s; k <= e; ++k) {
      if (status[k] != '0') continue;
      // The lower triangle holds row k only up to the diagonal; the rest of it lies in column k
      // below, so the two loops together clear both.
      for (int j = 0; j < k; ++j) a[packed_lower_index(k, j)] = 0.0;
      for (int i = k; i < n; ++i) a[packed_lower_index(i, k)] = 0.0;
    }
  }
  return count;
}
