// Builds the Type III hypothesis rows of a TEST statement's effect from a copy of the
// estimability basis: elimination (mode 0) then projection (mode 3) by the row builder,
// with the design seen through callbacks and the containment relation cached per BY group.
#include "inference/type3_hypothesis.h"

#include <cstring>
#include <vector>

#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/containment_memo.h"
#include "inference/effect_relations.h"
#include "inference/estimability.h"
#include "levelize/thread_options.h"
#include "numeric/hypothesis_rows.h"
#include "host/message_names.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {
// Derives the hypothesis rows of one effect from the group's estimability basis.
// build_type_hypothesis_rows copies the p by p matrix and its kept flags, effect_hypothesis passes
// the copies to the row builder through a descriptor, and the rows still flagged within the
// effect's column range become the result. Working on copies leaves the group's basis intact for
// the next effect. The small callbacks answer the builder's questions about tolerance, design
// sizes and effect relations, so it needs no knowledge of the design types.
constexpr int kProjectionRowThreshold = 300;

EstimabilityBasis* working_basis(HypothesisBuilderDescriptor* d) { return static_cast<EstimabilityBasis*>(d->owner); }
const DesignDescription* descriptor_design(HypothesisBuilderDescriptor* d) {
  return static_cast<const DesignDescription*>(d->design);
}

std::int32_t* get_hypothesis_row_flags(HypothesisBuilderDescriptor* d) { return working_basis(d)->kept; }
double get_hypothesis_tolerance(HypothesisBuilderDescriptor* d) { return working_basis(d)->tolerance; }

int get_hypothesis_design_counts(HypothesisBuilderDescriptor* d, int query) {
  const DesignDescription* design = descriptor_design(d);
  if (query == 0) return design->effect_count;
  if (query == 1) return design->column_total;
  return 0;
}

int get_hypothesis_design_flags(HypothesisBuilderDescriptor* d, int query) {
  if (query == 2) return (descriptor_design(d)->flags & kDesignNoIntercept) != 0 ? 1 : 0;
  return 0;
}

// The entry carries its effect as an untyped pointer, so it must have been filled with a
// ModelEffect, as effect_hypothesis does.
int get_hypothesis_effect_columns(const HypothesisEffectEntry* entry, int query) {
  const auto* effect = static_cast<const ModelEffect*>(entry->effect);
  if (query == 0) return effect->column_count;
  if (query == 1) return effect->first_column;
  return 0;
}

int relation_callback(HypothesisBuilderDescriptor* d, int k, int e) {
  return get_effect_relation_memo(descriptor_design(d), k, e);
}

// A request for zero bytes is raised to one, so that a null block can be treated as memory running
// out.
void* allocate_tested(HostAllocator* allocator, std::int64_t bytes) {
  void* block = allocator->allocate(allocator, bytes > 0 ? bytes : 1, kAllocTaggedZeroedMayFail);
  if (block == nullptr) end_step(kOutOfMemory);
  return block;
}

}  // namespace

int get_effect_relation_memo(const DesignDescription* design, int k, int e) {
  const ModelEffect* a = &design->effects[k];
  const ModelEffect* b = &design->effects[e];
  // Either effect's memo will serve, with that of k preferred. When neither has one, the relation
  // is computed again on every call.
  ContainmentMemo* memo = a->containment_memo != nullptr ? a->containment_memo : b->containment_memo;
  if (memo != nullptr && memo->relations[k][e] != kRelationUnknown) return memo->relations[k][e];
  int r = effect_relation(a, b);
  if (memo != nullptr) {
    memo->relations[k][e] = r;
    // Relations 1 and -1 have a direction, so the mirrored entry takes the opposite sign: 1 for
    // (2, 5) is stored as -1 for (5, 2). Other values are stored unchanged both ways, and one
    // computation answers both queries.
    memo->relations[e][k] = (r == 1 || r == -1) ? -r : r;
  }
  return r;
}

LMatrix effect_hypothesis(int, int effect, EstimabilityBasis* working, HostAllocator* allocator,
                          ProjectionThreads* threads) {
  DesignDescription* design = working->design;
  const int p = design->column_total;
  // For an effect number outside the design the count stays 0, so the builder is not run and the
  // result has no rows.
  int first = 0, count = 0;
  if (effect >= 0 && effect < design->effect_count) {
    first = design->effects[effect].first_column;
    count = design->effects[effect].column_count;
  }
  std::vector<double*> rows(static_cast<std::size_t>(p));
  for (int i = 0; i < p; ++i) rows[i] = working->h + static_cast<std::int64_t>(i) * p;
  std::vector<HypothesisEffectEntry> entries(static_cast<std::size_t>(design->effect_count));
  for (int i = 0; i < design->effect_count; ++i)
    entries[i] = HypothesisEffectEntry{get_hypothesis_effect_columns, &design->effects[i]};
  // The descriptor points into the local vectors rows and entries, so it must not be used after
  // this function returns.
  HypothesisBuilderDescriptor d{get_hypothesis_row_flags,     get_hypothesis_tolerance, working, rows.data(),
                                entries.data(),               get_hypothesis_design_counts,
                                get_hypothesis_design_flags,  relation_callback,        design, threads};
  if (effect >= 0 && effect < design->effect_count) {
    // The order matters: both passes share one descriptor, and the projection works on the rows
    // and flags that the elimination leaves behind.
    build_hypothesis_rows(0, &d, effect);
    build_hypothesis_rows(3, &d, effect);
  }

  LMatrix result{design, 0, nullptr};
  // Basis row j belongs to design column j, so the effect's rows lie in its own column range.
  // Flags {1, 0, 1} over three columns give 2 rows, copied below in column order without a gap.
  for (int j = first; j < first + count; ++j) result.rows += working->kept[j] != 0 ? 1 : 0;
  const std::int64_t cells = static_cast<std::int64_t>(result.rows) * p;
  if (cells == 0) return result;
  result.coefficients = static_cast<double*>(allocate_tested(allocator, cells * sizeof(double)));
  if (result.coefficients == nullptr) return result;
  double* next = result.coefficients;
  for (int j = first; j < first + count; ++j) {
    if (working->kept[j] == 0) continue;
    std::memcpy(next, rows[j], static_cast<std::size_t>(p) * sizeof(double));
    next += p;
  }
  return result;
}

void build_type_hypothesis_rows(const StepOptions& options, const GroupWork& work, int type, int effect, LMatrix* out) {
  // Without TEST statements `out` is left untouched, whereas a missing basis empties it.
  if (options.test_statement_count <= 0) return;
  const EstimabilityBasis* basis = work.estimability_basis;
  if (basis == nullptr || basis->design == nullptr) {
    *out = LMatrix{nullptr, 0, nullptr};  // no fit: nothing to test
    return;
  }
  const std::int64_t p = work.p;
  // The limit applies to elements, not bytes. p = 46340 gives 2147395600 and passes; p = 46341
  // gives 2147488281 and ends the step.
  if (p * p > 2147483647LL) {
    bool beyond_address_space = p * p > (static_cast<std::int64_t>(1) << 61);
    host_issue_message(kCatalog, beyond_address_space ? msg::kTooManyBytes : msg::kTooManyElements);
    end_step(kStatusAfterError);
  }
  HostAllocator* pool = work.group_pool;
  // This copy is shallow: h and kept point at the group's own arrays until the fresh blocks
  // replace them, which must happen before the builder runs. The design stays shared.
  EstimabilityBasis working = *basis;
  working.tolerance = options.zeta;
  working.h = static_cast<double*>(allocate_tested(pool, p * p * static_cast<std::int64_t>(sizeof(double))));
  working.kept = static_cast<std::int32_t*>(allocate_tested(pool, p * static_cast<std::int64_t>(sizeof(std::int32_t))));
  if (working.h == nullptr || working.kept == nullptr) return;
  std::memcpy(working.h, basis->h, static_cast<std::size_t>(p * p) * sizeof(double));
  std::memcpy(working.kept, basis->kept, static_cast<std::size_t>(p) * sizeof(std::int32_t));

  std::uint8_t threads_on = 0;
  std::int32_t cpu_count = 0;
  get_thread_options(&threads_on, &cpu_count);
  ProjectionThreads threads{};
  threads.thread_count = cpu_count;
  threads.row_threshold = kProjectionRowThreshold;
  // Threads are offered only when they are switched on and at least two CPUs are reported;
  // otherwise the builder gets a null pointer.
  ProjectionThreads* use_threads = threads_on != 0 && cpu_count >= 2 ? &threads : nullptr;

  LMatrix l = effect_hypothesis(type, effect, &working, pool, use_threads);
  // The result rows were copied into a block of their own, so the working matrix and flags can be
  // released here.
  host_free(pool, working.h, -1, 4);
  host_free(pool, working.kept, -1, 4);
  out->design = l.design;
  out->rows = l.rows;
  out->coefficients = l.coefficients;
}
