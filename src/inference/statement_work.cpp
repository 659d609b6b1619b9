// Allocation of the BY group's statement work (see statement_work.h): one entry per LSMEANS,
// ESTIMATE and CONTRAST statement, the switches copied from the statements as read.
#include "inference/statement_work.h"


#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "parse/statements/statement_records.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {

// Allocates the group's tree of statement records from its pool: the root, the LSMEANS statements
// with their effects, then the ESTIMATE and CONTRAST entries. The pool's zeroed memory supplies
// null pointers and zero counts, so only switches and fields that start at another value are set
// by hand.
EstimateStatementWork* alloc_estimate_work(HostAllocator* pool, const EstimateStatementList* list) {
  if (list == nullptr || list->count <= 0) return nullptr;
  auto* work = static_cast<EstimateStatementWork*>(
      alloc_pool_zeroed(pool, static_cast<std::int64_t>(list->count) * sizeof(EstimateStatementWork)));
  if (work == nullptr) return nullptr;
  for (std::int32_t i = 0; i < list->count; ++i) {
    work[i].active = list->statements[i].active;
    // The zero left by the allocation would name fixed effect 0, so the residual bound needs an
    // explicit -1.
    work[i].df_effect = -1;
  }
  return work;
}

}  // namespace

StatementWork* alloc_statement_work(const StepOptions& options, GroupWork& group) {
  HostAllocator* pool = group.group_pool;
  auto* work = static_cast<StatementWork*>(alloc_pool_zeroed(pool, sizeof(StatementWork)));
  if (work == nullptr) return nullptr;
  const LsmeansSet* set = options.lsmeans;
  // Without a set or a summary the count is 0 and lsmeans stays null, which prepare_lsmeans_rows
  // takes as nothing to do.
  const std::int32_t statements = set != nullptr && options.summary != nullptr
                                      ? options.summary->lsmeans_statements
                                      : 0;
  if (statements > 0) {
    work->lsmeans = static_cast<LsmeansStatementWork*>(
        alloc_pool_zeroed(pool, static_cast<std::int64_t>(statements) * sizeof(LsmeansStatementWork)));
    if (work->lsmeans == nullptr) return nullptr;
    for (std::int32_t i = 0; i < statements; ++i) {
      const LsmeansStatement& s = set->entries[i];
      LsmeansStatementWork& w = work->lsmeans[i];
      w.diff = s.diff;
      w.anom = s.anom;
      if (s.effect_count <= 0) continue;
      w.effects = static_cast<LsmeansEffectWork*>(
          alloc_pool_zeroed(pool, static_cast<std::int64_t>(s.effect_count) * sizeof(LsmeansEffectWork)));
      if (w.effects == nullptr) return nullptr;
      // Index 0 is a real effect, so -1 marks the entry as not found until prepare_effect stores
      // its result.
      for (std::int32_t j = 0; j < s.effect_count; ++j) w.effects[j].design_index = -1;
    }
  }
  work->estimates = alloc_estimate_work(pool, options.estimates);
  work->contrasts = alloc_estimate_work(pool, options.contrasts);
  // Attached last, so an early return above leaves group.statement_work as it was.
  group.statement_work = work;
  return work;
}
