// Sweep driver: a generalized inverse and the rank of a packed symmetric matrix by
// sweeping, one at a time, the remaining candidate with the largest ratio of current to
// reference diagonal until none exceeds the tolerance. The pivot-status string records
// '1' for swept and '0' for candidate pivots; the count swept is the rank.
#pragma once

#include <cstdint>

#include "numeric/thread_pool.h"

// One row range of the threaded rank-one update.
struct SweepWorkItem {
  std::int32_t first;  // first row
  std::int32_t end;    // end row (exclusive)
  std::int32_t n;      // order
  std::int32_t k;      // pivot of the current sweep
  double* a;           // the packed matrix
  const double* row;   // scaled pivot row
  const double* col;   // signed pivot-column copy
  PoolItemOutcome outcome;
};

// Context of the module's own sweep: serial (through the host's pivot sweep) or threaded.
struct SweepThreads {
  ThreadPool pool;
  std::int32_t item_count;  // T
  std::int32_t n;
  SweepWorkItem* items;
  double* work;  // n doubles (serial) or 2n: column copy, then scaled row (threaded)
  bool serial;
};

// Order at or above which a thread count above 1 opens a threaded sweep (threshold 0).
inline constexpr int kSweepThreadThreshold = 250;

// Sweeps candidates s..e of the packed matrix a (order n). status: n bytes. ref: n doubles
// or null. work: n doubles for the host's pivot sweep. Options: 'z' zero unswept candidate
// rows and columns afterwards, 'd' fill ref with the diagonal first, 'f' (with d) save
// diagonals of magnitude <= 1.110223024625157e-16 as 0, '0' reset status to '0' first.
// tol < 0 compares ratios in absolute value against -tol. Returns the count swept.
int sweep_range(double* a, int s, int e, int n, char* status, double* ref, double* work,
                double tol, double* log_det, const char* options, SweepThreads* ctx,
                int thread_count);

// Sweeps pivot k with the context's means (host pivot sweep, or the threaded update).
void sweep(double* a, int k, char* status, double tol, SweepThreads* ctx);

// Fills ctx: serial when (T <= 1 or n < threshold) and not forced; threshold 0 means 250.
void open_sweep_threads(int thread_count, int n, int threshold, bool force, SweepThreads* ctx);
void close_sweep_threads(SweepThreads* ctx);

// The pool's worker routine: the rank-one update of one row range.
void sweep_rows_worker(void* unused, void* item);
