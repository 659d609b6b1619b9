// Hypothesis rows by elimination (mode 0) and projection (mode 3). Mode 0 pivots on the
// first active row with a large entry, scales it to a unit pivot and removes the column
// from every other active row; mode 3 subtracts (g/e) p from each active row l, with
// g = p . l and e = p . p, for every remaining pivot row p outside the tested effect.
#include "numeric/hypothesis_rows.h"

#include <cmath>

#include "host/message_names.h"
#include "host/step_codes.h"
#include "numeric/numeric_host.h"
#include "numeric/vector_kernels.h"

namespace {

struct Reduction {
  HypothesisBuilderDescriptor* d;
  std::int32_t* flags;
  double** rows;
  int n;
  double tol;
};

Reduction open_reduction(HypothesisBuilderDescriptor* d) {
  return Reduction{d, d->row_flags(d), d->rows, d->design_count(d, 1), d->tolerance(d)};
}

// Scales row p to a unit entry in column l, retires it and clears column l elsewhere.
void eliminate_column(Reduction& r, int p, int l) {
  double* pivot = r.rows[p];
  if (pivot[l] != 1.0) scale_vector(pivot, pivot, r.n, 1.0 / pivot[l]);
  r.flags[p] = 0;
  for (int h = 0; h < r.n; ++h) {
    if (!r.flags[h]) continue;
    double* row = r.rows[h];
    double a = row[l];
    if (std::fabs(a) > r.tol)
      axpy_into(row, row, pivot, r.n, -a);
    else if (a != 0.0)
      row[l] = 0.0;
  }
}

int first_active_above(const Reduction& r, int column, int from, int to) {
  for (int p = from; p < to; ++p)
    if (r.flags[p] && std::fabs(r.rows[p][column]) > r.tol) return p;
  return -1;
}

void eliminate_effects(HypothesisBuilderDescriptor* d, int t) {
  Reduction r = open_reduction(d);
  int effect_count = d->design_count(d, 0);
  int start = 0;
  if (d->design_flag(d, 2) == 0) {
    start = 1;
    if (t != 0 && r.n > 0) r.flags[0] = 0;
  }
  for (int k = start; k < effect_count; ++k) {
    if (k == t || d->relation(d, k, t) == 1) continue;
    const HypothesisEffectEntry* e = &d->effects[k];
    int c0 = e->columns(e, 1), c1 = c0 + e->columns(e, 0);
    for (int l = c0; l < c1; ++l) {
      int p = first_active_above(r, l, 0, r.n);
      if (p >= 0) eliminate_column(r, p, l);
    }
  }
  const HypothesisEffectEntry* te = &d->effects[t];
  int j0 = te->columns(te, 1), j1 = j0 + te->columns(te, 0);
  for (int j = j0; j < j1; ++j) {
    if (r.flags[j]) continue;
    int p = first_active_above(r, j, 0, j0);
    if (p < 0) p = first_active_above(r, j, j1, r.n);
    if (p < 0) continue;
    eliminate_column(r, p, j);
    for (int i = 0; i < r.n; ++i) r.rows[j][i] = r.rows[p][i];
    r.flags[j] = 1;
  }
  for (int h = 0; h < r.n; ++h) {
    if (!r.flags[h]) continue;
    bool negligible = true;
    for (int i = 0; i < r.n && negligible; ++i)
      if (!(std::fabs(r.rows[h][i]) < r.tol)) negligible = false;
    if (negligible) r.flags[h] = 0;
  }
}

void project_one(const ProjectionShared& s, double* row) {
  double g = dot_product(s.pivot, row, s.n);
  double ratio = g / s.pivot_norm2;
  if (std::fabs(ratio) > s.tol) axpy_into(row, row, s.pivot, s.n, -ratio);
}

// Sets up the pool; false (after the no-threads message) when the run must stay serial.
bool open_projection_threads(ProjectionThreads* pt, const Reduction& r) {
  int t = pt->thread_count < 1 ? 1 : pt->thread_count;
  pt->thread_count = t;
  pt->items = allocate_numeric<ProjectionItem>(NumericAllocator::secondary, t);
  pt->shared = ProjectionShared{r.tol, 0.0, nullptr, r.rows, r.n, nullptr};
  pt->shared.active = allocate_numeric<std::int32_t>(NumericAllocator::secondary, r.n);
  pt->flags = r.flags;
  for (int i = 0; i < t; ++i) pt->items[i] = ProjectionItem{0, 0, &pt->shared, {}};
  pt->pool = ThreadPool{};
  if (zpudi(&pt->pool, t, 0, project_rows_worker) == 0) return true;
  numeric_host().issue_message(kVariableCatalog, msg::kProjectionOnOneThread);
  return false;
}

void close_projection_threads(ProjectionThreads* pt) {
  release_numeric(NumericAllocator::secondary, pt->shared.active);
  release_numeric(NumericAllocator::secondary, pt->items);
  pt->shared.active = nullptr;
  pt->items = nullptr;
  destroy_thread_pool(&pt->pool);
}

// One pivot on the pool: splits the active list into T ranges and waits until idle.
void project_on_pool(ProjectionThreads* pt, const Reduction& r) {
  int count = 0;
  for (int l = 0; l < r.n; ++l)
    if (r.flags[l]) pt->shared.active[count++] = l;
  if (count < kProjectionParallelRows) {
    for (int i = 0; i < count; ++i) project_one(pt->shared, r.rows[pt->shared.active[i]]);
    return;
  }
  int t = pt->thread_count;
  int each = count / t;
  for (int i = 0; i < t; ++i) {
    pt->items[i].first = i * each;
    pt->items[i].end = i == t - 1 ? count : (i + 1) * each;
    enqueue_pool_work(&pt->pool, &pt->items[i]);
  }
  finish_pool_batch(zpudlwt(&pt->pool), pt->items, t,
                    "build_hypothesis_rows: a projection worker failed");
}

void project_rows(HypothesisBuilderDescriptor* d, int t) {
  Reduction r = open_reduction(d);
  const HypothesisEffectEntry* te = &d->effects[t];
  int j0 = te->columns(te, 1), j1 = j0 + te->columns(te, 0);
  ProjectionThreads* pt = d->threads;
  bool threaded = pt != nullptr && (r.n >= pt->row_threshold || pt->force);
  // Releases the pool and its work areas, also when the step ends inside a projection.
  struct OpenedThreads {
    ProjectionThreads* pt = nullptr;
    ~OpenedThreads() {
      if (pt != nullptr) close_projection_threads(pt);
    }
  } opened;
  if (threaded) {
    bool ready = open_projection_threads(pt, r);
    opened.pt = pt;
    if (!ready) {
      close_projection_threads(pt);
      opened.pt = nullptr;
      threaded = false;
    }
  }
  ProjectionShared serial{r.tol, 0.0, nullptr, r.rows, r.n, nullptr};
  for (int k = 0; k < r.n; ++k) {
    if (!r.flags[k] || (k >= j0 && k < j1)) continue;
    r.flags[k] = 0;
    double e = dot_product(r.rows[k], r.rows[k], r.n);
    if (e <= r.tol) continue;
    if (threaded) {
      pt->shared.pivot = r.rows[k];
      pt->shared.pivot_norm2 = e;
      project_on_pool(pt, r);
      continue;
    }
    serial.pivot = r.rows[k];
    serial.pivot_norm2 = e;
    for (int l = 0; l < r.n; ++l)
      if (r.flags[l]) project_one(serial, r.rows[l]);
  }
}

}  // namespace

void project_rows_worker(void*, void* item) {
  auto* w = static_cast<ProjectionItem*>(item);
  run_pool_item(&w->outcome, [w] {
    const ProjectionShared& s = *w->shared;
    for (int i = w->first; i < w->end; ++i) project_one(s, s.rows[s.active[i]]);
  });
}

void build_hypothesis_rows(int mode, HypothesisBuilderDescriptor* d, int t) {
  if (mode == 0)
    eliminate_effects(d, t);
  else if (mode == 3)
    project_rows(d, t);
}
