// Row reduction that turns one row per design column into the rows of the hypothesis
// about one effect: mode 0 eliminates, Gauss-Jordan, the columns of the effects the
// tested effect is adjusted for; mode 3 projects every remaining row outside the tested
// effect out of all other rows (modified Gram-Schmidt), on a thread pool when large.
#pragma once

#include <cstdint>

#include "numeric/thread_pool.h"

struct HypothesisBuilderDescriptor;
struct ProjectionThreads;

// One effect: columns(entry, 1) gives its first design column, columns(entry, 0) its count.
struct HypothesisEffectEntry {
  int (*columns)(const HypothesisEffectEntry* entry, int which);
  const void* effect;  // the caller's effect record
};

struct HypothesisBuilderDescriptor {
  std::int32_t* (*row_flags)(HypothesisBuilderDescriptor* d);  // n flags, non-zero active
  double (*tolerance)(HypothesisBuilderDescriptor* d);
  void* owner;                                                 // the caller's record
  double** rows;                                               // n rows of n doubles
  const HypothesisEffectEntry* effects;
  int (*design_count)(HypothesisBuilderDescriptor* d, int which);  // 1: n, 0: effects
  int (*design_flag)(HypothesisBuilderDescriptor* d, int which);   // 2: no-intercept flag
  int (*relation)(HypothesisBuilderDescriptor* d, int k, int t);   // 1 exempts effect k
  const void* design;
  ProjectionThreads* threads;  // null for a serial run
};

// Shared fields of one projection pivot, read by every work item.
struct ProjectionShared {
  double tol;
  double pivot_norm2;  // e = pivot . pivot
  const double* pivot;
  double** rows;
  std::int32_t n;
  std::int32_t* active;  // indexes of the active rows
};

struct ProjectionItem {
  std::int32_t first;  // range [first, end) of the active list
  std::int32_t end;
  const ProjectionShared* shared;
  PoolItemOutcome outcome;
};

struct ProjectionThreads {
  ThreadPool pool;
  std::int32_t thread_count;  // T, set by the caller
  std::int32_t row_threshold; // set by the caller (300)
  bool force;                 // set by the caller
  ProjectionShared shared;
  std::int32_t* flags;
  ProjectionItem* items;
};

// Runs mode 0 (elimination) or mode 3 (projection) for tested effect t; other modes do
// nothing. Rows and row flags change in place.
void build_hypothesis_rows(int mode, HypothesisBuilderDescriptor* d, int t);

// The pool routine of mode 3: projects one range of active rows against the pivot.
void project_rows_worker(void* unused, void* item);

// Active rows at or above which a pivot's projections go to the pool.
inline constexpr int kProjectionParallelRows = 300;
