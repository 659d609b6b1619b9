// Subject and group counts of the set-up (see subject_counts.h). The counting pass skips a
// row that the RANDOM, SUBJECT= or GROUP= design cannot place, as the data pass does, so both
// number the same runs.
#include "mme/subject_counts.h"

#include <vector>

#include "levelize/row_access.h"
#include "mme/subject_keys.h"
#include "parse/statements/statement_records.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {

// One SUBJECT= or GROUP= effect with continuous variables and the count it sets.
struct CountedEffect {
  const ModelEffect* effect;
  const DesignDescription* design;
  std::int32_t* count;
  RunningKey key;
};

std::int32_t count_without_pass(const ModelEffect* effect) {
  return effect == nullptr ? 1 : count_observed_combinations(*effect);
}

void add_effect(std::vector<CountedEffect>* counted, const ModelEffect* effect, const DesignDescription* design,
                std::int32_t* count) {
  *count = count_without_pass(effect);
  if (has_continuous_variables(effect)) counted->push_back({effect, design, count, {}});
}

std::int32_t find_effect_index(const DesignDescription& d, const ModelEffect* effect) {
  return static_cast<std::int32_t>(effect - d.effects);
}

}  // namespace

std::int32_t levelize_row_on(GroupWork& work, DesignDescription* design) {
  LevelizationContext& c = work.levelization;
  DesignDescription* previous = c.design;
  c.design = design;
  const std::int32_t flags = levelize_row(&c, nullptr, nullptr, nullptr);
  c.design = previous;
  return flags;
}

bool count_subjects_and_groups(const StepOptions& options, GroupWork& work, SubjectGroupCounts* counts) {
  const std::int32_t statements = options.random_statement_count;
  const RepeatedStatement* rep = options.repeated_statement;
  const std::size_t entries = static_cast<std::size_t>(statements) + (rep != nullptr ? 1 : 0);
  counts->subjects.assign(entries, 1);
  counts->groups.assign(entries, 1);
  std::vector<CountedEffect> counted;
  for (std::int32_t i = 0; i < statements; ++i) {
    const RandomStatement& r = options.random_statements[i];
    add_effect(&counted, r.subject_effect, work.designs.subject, &counts->subjects[i]);
    add_effect(&counted, r.group_effect, work.designs.group, &counts->groups[i]);
  }
  if (rep != nullptr) {
    add_effect(&counted, rep->subject_effect, work.designs.subject, &counts->subjects.back());
    add_effect(&counted, rep->group_effect, work.designs.group, &counts->groups.back());
  }
  // An effect without a single observed combination leaves nothing to fit.
  for (std::size_t k = 0; k < entries; ++k) {
    if (counts->subjects[k] < 1 || counts->groups[k] < 1) return false;
  }
  if (counted.empty()) return true;

  LevelizationContext& c = work.levelization;
  DesignDescription* placing[] = {work.designs.random, work.designs.subject, work.designs.group};
  begin_pass(&c);
  while (read_next_row(&c) == 1) {
    bool placed = true;
    for (DesignDescription* d : placing) {
      if (d != nullptr && (levelize_row_on(work, d) & kRowNotPlaced) != 0) placed = false;
    }
    if (!placed) continue;
    for (CountedEffect& e : counted) {
      const EffectRowState& row = e.design->row_states[find_effect_index(*e.design, e.effect)];
      advance_running_key(&e.key, row.combination_index, row.covariate_product, options.singular);
    }
  }
  // Every effect of the list keeps its own run count; an effect shared by statements counts
  // the same rows and so the same runs.
  for (CountedEffect& e : counted) *e.count = e.key.started ? e.key.number + 1 : 0;
  for (const CountedEffect& e : counted) {
    if (*e.count == 0) return false;
  }
  return true;
}
