// The random and REPEATED side of the data pass (see random_entries.h). A row whose RANDOM,
// SUBJECT= or GROUP= value has no place keeps no random entry; every other row advances the
// running numbers exactly as the set-up's counting pass did, so both number the same runs.
#include "mme/random_entries.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "design/design_row.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/row_access.h"
#include "mme/cov_parameter_layout.h"
#include "mme/data_pass.h"
#include "mme/subject_counts.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Whether some effect's product of continuous values is missing for the design's current row.
bool is_product_missing(const DesignDescription& d) {
  // Effects without continuous variables are passed over, so a row can have a missing product only
  // through an effect that multiplies at least one continuous value.
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    if (d.effects[e].continuous_count > 0 && is_missing(d.row_states[e].covariate_product)) return true;
  }
  return false;
}

// Pointer subtraction gives the index, so `effect` must point into the effects array of this very
// design; a null effect has to be handled by the caller first.
std::int32_t find_effect_index(const DesignDescription* d, const ModelEffect* effect) {
  return static_cast<std::int32_t>(effect - d->effects);
}

// Positions outside 0 to 63 give an empty mask, because shifting a 64-bit value by 64 or more is
// undefined. Position 3 gives 8, position 64 gives 0.
std::uint64_t variable_bit(std::int32_t k) { return k >= 0 && k < 64 ? std::uint64_t{1} << k : 0; }

// levelize() finds the slot of `unplaced` as the design's reason minus kReasonRandomNotPlaced,
// which gives 0, 1 and 2 only while the three reasons stay consecutive in this order.
static_assert(kReasonSubjectNotPlaced == kReasonRandomNotPlaced + 1 && kReasonGroupNotPlaced == kReasonRandomNotPlaced + 2,
              "SecondaryRow::unplaced follows the reasons of the RANDOM, SUBJECT= and GROUP= designs");

}  // namespace

// Reads the row buffers of the context, so it describes the design levelized last on it; call it
// right after levelize_on() for the same design.
std::uint64_t unplaced_variables(const LevelizationContext& c, const DesignDescription& d) {
  // A negative row level stands for both a missing value and a level without a place; variables
  // without a descriptor are not looked at.
  const auto class_missing = [&](std::int32_t k) { return d.classes[k].descriptor != nullptr && c.row_levels[k] < 0; };
  const auto value_missing = [&](std::int32_t i) {
    return d.continuous[i].descriptor != nullptr && is_missing(c.row_continuous[i]);
  };
  std::uint64_t mask = 0;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& effect = d.effects[e];
    for (std::int32_t j = 0; j < effect.class_count; ++j) {
      if (class_missing(effect.classes[j])) mask |= variable_bit(effect.classes[j]);
    }
    for (std::int32_t j = 0; j < effect.continuous_count; ++j) {
      // Continuous variables follow the CLASS variables in the mask: with 3 CLASS variables,
      // continuous variable 1 sets bit 4.
      if (value_missing(effect.continuous[j])) mask |= variable_bit(d.class_count + effect.continuous[j]);
    }
  }
  // The wider search below runs only when no variable of an effect explains the row, so variables
  // outside the effects do not blur a reason already found.
  if (mask != 0) return mask;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    if (class_missing(k)) mask |= variable_bit(k);
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    if (value_missing(i)) mask |= variable_bit(d.class_count + i);
  }
  // The mask can still be 0, for instance when the variables concerned lie beyond the first 64.
  return mask;
}

RowDesigns group_row_designs(GroupWork& work) {
  // The values fill RowDesigns by position: context, random, subject, group, repeated. Reordering
  // the fields of the struct would silently swap designs, since four of them have the same type.
  return {&work.levelization, work.designs.random, work.designs.subject, work.designs.group, work.designs.repeated};
}

RandomSide::RandomSide(const StepOptions& options, GroupWork& work)
    : RandomSide(options, work, group_row_designs(work)) {}

// Keys and placements have one slot per RANDOM statement and a last one for REPEATED, which exists
// even without that statement. The object keeps references to the options and the group's work, so
// both must outlive it.
RandomSide::RandomSide(const StepOptions& options, GroupWork& work, const RowDesigns& designs)
    : options_(options), work_(work), designs_(designs) {
  const std::size_t statements = static_cast<std::size_t>(options.random_statement_count);
  subject_keys_.assign(statements + 1, RunningKey{});
  group_keys_.assign(statements + 1, RunningKey{});
  placements_.assign(statements + 1, Placement{});
  const DesignDescription* random = designs_.random;
  // A non-empty dense_random_ is also the switch that makes levelize() compute the whole random
  // row and add_entries() read from it. The size is therefore at least 1 even when the design has
  // no columns.
  if (random != nullptr && options.random_constructed_effects && random->piece_count > 0) {
    dense_random_.assign(static_cast<std::size_t>(random->column_total > 0 ? random->column_total : 1), 0.0);
  }
  const RepeatedStatement* rep = options.repeated_statement;
  if (rep != nullptr) {
    const GroupTerm& term = work.repeated_term;
    repeated_levels_ = term.block_order;
    // Marks for the REPEATED subjects are sized by the counted subjects, with at least one element
    // so that a single subject without SUBJECT= has its mark.
    subject_seen_.assign(static_cast<std::size_t>(term.subject_count > 0 ? term.subject_count : 1), 0);
    levels_met_.assign(static_cast<std::size_t>(repeated_levels_ > 0 ? repeated_levels_ : 0), 0);
  }
}

// An absent effect puts every row in subject or group 0. A purely classified effect takes its
// combination index, which is the same whenever the level returns. With continuous variables the
// number comes from the running key, whose state is carried from row to row, so this must be
// called once per row and in row order.
std::int32_t RandomSide::find_row_key(const ModelEffect* effect, const DesignDescription* design, RunningKey* key) const {
  if (effect == nullptr) return 0;
  const EffectRowState& row = design->row_states[find_effect_index(design, effect)];
  if (!has_continuous_variables(effect)) return row.combination_index;
  return advance_running_key(key, row.combination_index, row.covariate_product, options_.singular);
}

void RandomSide::place_statement(std::size_t i, const ModelEffect* subject, const ModelEffect* group) {
  Placement& at = placements_[i];
  at.subject = find_row_key(subject, designs_.subject, &subject_keys_[i]);
  at.group = find_row_key(group, designs_.group, &group_keys_[i]);
}

// The design is swapped into the shared context for one call and then put back, so the caller's
// own design stays current. The results remain in the row states of `design` and in the row
// buffers of the context.
std::int32_t RandomSide::levelize_on(DesignDescription* design) const {
  LevelizationContext& c = *designs_.context;
  DesignDescription* previous = c.design;
  c.design = design;
  const std::int32_t flags = levelize_row(&c, nullptr, nullptr, nullptr);
  c.design = previous;
  return flags;
}

// Works in two stages: every design is levelized first, and the running keys advance only when
// none of them left the row out. When random_missing is set on return, the placements may still be
// those of an earlier row and must not be used.
SecondaryRow RandomSide::levelize() {
  SecondaryRow out;
  struct Pass {
    DesignDescription* design;
    int product;     // the reason of a missing covariate product
    int not_placed;  // the reason of a row the design alone has no place for
  };
  // The order RANDOM, SUBJECT=, GROUP= is that of the `unplaced` slots.
  const Pass passes[] = {{designs_.random, kReasonRandomProduct, kReasonRandomNotPlaced},
                         {designs_.subject, kReasonSubjectProduct, kReasonSubjectNotPlaced},
                         {designs_.group, kReasonGroupProduct, kReasonGroupNotPlaced}};
  for (const Pass& pass : passes) {
    // An absent design leaves every_design_reported as it is, so that flag speaks only for the
    // designs that exist.
    if (pass.design == nullptr) continue;
    const std::int32_t flags = levelize_on(pass.design);
    // The flag alone is not enough: the product reason is given only when one of this design's own
    // effects has a missing product.
    const bool product = (flags & kRowMissingProduct) != 0 && is_product_missing(*pass.design);
    if (product) out.reasons |= reason_bit(pass.product);
    if ((flags & kRowNotPlaced) == 0) {
      out.every_design_reported = false;
    } else {
      out.reasons |= reason_bit(pass.not_placed);
      // Has to be taken now, before the next design is levelized on the same context and its row
      // buffers.
      out.unplaced[pass.not_placed - kReasonRandomNotPlaced] = unplaced_variables(*designs_.context, *pass.design);
    }
    if (product || (flags & kRowNotPlaced) != 0) {
      out.random_missing = true;
      if (pass.design == designs_.random) out.random_design_missing = true;
    } else if (pass.design == designs_.random && !dense_random_.empty()) {
      LevelizationContext& c = *designs_.context;
      DesignDescription* previous = c.design;
      c.design = pass.design;
      // The row is cleared first, so no column can keep a value from an earlier observation;
      // add_entries() turns every nonzero value into an entry.
      std::fill(dense_random_.begin(), dense_random_.end(), 0.0);
      compute_design_row(&c, nullptr, nullptr, dense_random_.data());
      c.design = previous;
    }
  }
  const RepeatedStatement* rep = options_.repeated_statement;
  if (rep != nullptr && designs_.repeated != nullptr) {
    levelize_on(designs_.repeated);
    // Only the first effect of the REPEATED design gives the level. A row without a level is not
    // marked random_missing here; it just carries -1.
    const std::int32_t level = designs_.repeated->row_states[0].combination_index;
    out.repeated_level = level >= 0 && level < repeated_levels_ ? level : -1;  // -1: no level
  }
  // Leaving before any key advances keeps the running numbers equal to those of the counting pass,
  // which skipped such rows too.
  if (out.random_missing) return out;

  // Counts and keys that disagree leave the row without random entries; its subject or group
  // is then the reason.
  auto check = [&out](const Placement& at, std::int32_t subjects, std::int32_t groups) {
    // Valid keys run from 0 to the count minus 1: with 10 subjects, key 9 is accepted while 10 and
    // -1 are refused.
    if (at.subject < 0 || at.subject >= subjects) {
      out.reasons |= reason_bit(kReasonSubjectNotPlaced);
      out.random_missing = true;
    }
    if (at.group < 0 || at.group >= groups) {
      out.reasons |= reason_bit(kReasonGroupNotPlaced);
      out.random_missing = true;
    }
  };
  // The loop goes on after a refused statement, so the keys of the later statements still advance
  // for this row and their numbering stays in step.
  for (std::int32_t i = 0; i < options_.random_statement_count; ++i) {
    const RandomStatement& r = options_.random_statements[i];
    const GroupTerm& term = work_.random_terms[i];
    const std::size_t k = static_cast<std::size_t>(i);
    place_statement(k, r.subject_effect, r.group_effect);
    check(placements_[k], term.subject_count, term.group_count);
  }
  if (rep != nullptr) {
    // REPEATED uses the last slot, the one after those of the RANDOM statements.
    const std::size_t k = placements_.size() - 1;
    place_statement(k, rep->subject_effect, rep->group_effect);
    // The REPEATED subjects are numbered by the pass itself: any key of 0 or more has a slot.
    check(placements_[k], std::numeric_limits<std::int32_t>::max(), work_.repeated_term.group_count);
    if (!out.random_missing) out.repeated_group = placements_[k].group;
  }
  return out;
}

// Relies on the placements and row states that levelize() left for the current row, so call it
// only for that row and only when random_missing is false. Entries go after those already in
// `row`, whose buffers must have room for them.
void RandomSide::add_entries(SpillRow* row) const {
  const CovParameterLayout* layout = work_.cov_layout;
  if (layout == nullptr || designs_.random == nullptr) return;
  const DesignDescription& d = *designs_.random;
  for (std::int32_t i = 0; i < options_.random_statement_count && static_cast<std::size_t>(i) < layout->terms.size(); ++i) {
    const RandomStatement& r = options_.random_statements[i];
    const CovTermLayout& term = layout->terms[static_cast<std::size_t>(i)];
    const Placement& at = placements_[static_cast<std::size_t>(i)];
    std::int32_t offset = 0;  // columns of the statement's earlier effects
    for (std::int32_t m = 0; m < r.effect_count; ++m) {
      const ModelEffect& effect = d.effects[r.first_effect + m];
      // With constructed effects one effect can fill several columns, so each of its columns is
      // read from the dense row.
      if (!dense_random_.empty()) {
        for (std::int32_t j = 0; j < effect.column_count; ++j) {
          const double v = dense_random_[static_cast<std::size_t>(effect.first_column + j)];
          if (v == 0.0) continue;  // any other value is an entry, in whatever units
          row->indexes[row->entries] = static_cast<std::int32_t>(random_column(term, work_.p, at.subject, at.group, offset + j));
          row->values[row->entries++] = v;
        }
      } else {
        const EffectRowState& state = d.row_states[r.first_effect + m];
        // Without a dense row, an effect gives at most one entry, in the column of its level. If
        // an effect of 4 columns comes first and the second effect is at level 2, the entry lies
        // at offset 4 + 2 = 6 within the statement's block.
        const std::int32_t k = state.combination_index;
        if (k >= 0 && k < effect.column_count) {
          row->indexes[row->entries] = static_cast<std::int32_t>(random_column(term, work_.p, at.subject, at.group, offset + k));
          row->values[row->entries++] = state.covariate_product;
        }
      }
      // Advances even when the effect gave no entry, since the columns of the later effects do not
      // move.
      offset += effect.column_count;
    }
  }
}

// The text comes from the row states, so it describes the row levelized last on `design`.
std::string RandomSide::row_level_text(const DesignDescription* design, const ModelEffect* effect) const {
  if (design == nullptr || effect == nullptr) return std::string();
  const std::int32_t level = design->row_states[find_effect_index(design, effect)].combination_index;
  std::string text = effect->name != nullptr ? effect->name : "";
  // Only a purely classified effect with a level inside its table can be spelled out; in the other
  // cases the name stands alone.
  if (effect->continuous_count > 0 || effect->combination_table == nullptr || level < 0 || level >= effect->combination_count) {
    return text;
  }
  // The table holds one level number per CLASS variable for each combination: with 2 variables,
  // combination 3 starts at element 6.
  const std::int32_t* row = effect->combination_table + static_cast<std::int64_t>(level) * effect->class_count;
  for (std::int32_t k = 0; k < effect->class_count; ++k) {
    const ClassVariable& v = design->classes[effect->classes[k]];
    const char* level_text = v.level_texts[row[k]];
    // The text is measured by the display width, not by a terminator, and its trailing blanks are
    // cut; a negative width counts as 0.
    std::size_t length = static_cast<std::size_t>(std::max(v.display_width, 0));
    while (length > 0 && level_text[length - 1] == ' ') --length;
    text += " " + std::string(level_text, length);
  }
  return text;
}

// Both texts are read from the current row, so the report must come before another row is
// levelized.
void RandomSide::report_repeated_level_twice() const {
  const RepeatedStatement* rep = options_.repeated_statement;
  const DesignDescription* repeated = designs_.repeated;
  const std::string level = repeated != nullptr ? row_level_text(repeated, &repeated->effects[0]) : std::string();
  const std::string subject = rep != nullptr ? row_level_text(designs_.subject, rep->subject_effect) : std::string();
  host_issue_message(kCatalog, msg::kRepeatedLevelTwice, level.c_str(), subject.c_str());
  end_step(kStatusNoData);
}

// Slots number the subjects in the order they arrive, whatever their keys: keys 5, 5, 2 fall in
// slots 0, 0, 1, and a further 5 is reported because its mark is already set. Records must come in
// input order, after levelize() has found their REPEATED placement.
void RandomSide::place_repeated_record(std::int32_t level) {
  const GroupTerm& rep = work_.repeated_term;
  const Placement& at = placements_.back();
  const std::int32_t key = at.subject;
  // A new subject, or a new group of the subject, starts with no level met.
  if (slot_ < 0 || key != previous_key_ || at.group != previous_group_) {
    std::fill(levels_met_.begin(), levels_met_.end(), 0);
  }
  // A record without a level takes no part in the test for repeated levels but is still counted
  // below.
  if (level >= 0 && static_cast<std::size_t>(level) < levels_met_.size()) {
    if (levels_met_[static_cast<std::size_t>(level)] != 0) report_repeated_level_twice();
    levels_met_[static_cast<std::size_t>(level)] = 1;
  }
  if (slot_ < 0 || key != previous_key_) {
    ++slot_;
    const bool seen_before = key < static_cast<std::int32_t>(subject_seen_.size()) && subject_seen_[static_cast<std::size_t>(key)] != 0;
    // The slot indexes the record counts, so a slot past the counted subjects has to end the step
    // before it is used.
    if (slot_ >= rep.subject_count || seen_before) {
      const RepeatedStatement* statement = options_.repeated_statement;
      const char* subject = statement != nullptr && statement->subject_effect != nullptr &&
                                    statement->subject_effect->name != nullptr
                                ? statement->subject_effect->name
                                : "";
      host_issue_message(kCatalog, msg::kSubjectNotContiguous, subject, subject);
      end_step(kStatusNoData);
    }
    if (key < static_cast<std::int32_t>(subject_seen_.size())) subject_seen_[static_cast<std::size_t>(key)] = 1;
    previous_key_ = key;
    // Below every valid group, so the first group of a new subject passes the order test whatever
    // its number.
    previous_group_ = -1;
  }
  // The equations read a subject's records group by group: they must come in group order.
  if (at.group < previous_group_) {
    host_issue_message(kCatalog, msg::kGroupsOutOfOrder);
    end_step(kStatusNoData);
  }
  previous_group_ = at.group;
  // Counts are stored subject by subject, with one element per group: with 3 groups, slot 2 and
  // group 1 use element 2 * 3 + 1 = 7.
  ++work_.repeated_record_counts[static_cast<std::int64_t>(slot_) * rep.group_count + at.group];
}

// Meaningful only once all records have been placed, since the counts are totals for the pass. The
// first slot above the limit ends the step: with 4 levels, a count of 5 is reported and 4 is
// accepted.
void RandomSide::check_repeated_counts() const {
  const RepeatedStatement* rep = options_.repeated_statement;
  if (rep == nullptr || work_.repeated_record_counts == nullptr) return;
  const GroupTerm& term = work_.repeated_term;
  // Formed in 64 bits, because the product of subjects and groups can exceed a 32-bit integer.
  const std::int64_t slots = static_cast<std::int64_t>(term.subject_count) * term.group_count;
  for (std::int64_t k = 0; k < slots; ++k) {
    if (work_.repeated_record_counts[k] <= repeated_levels_) continue;
    host_issue_message(kCatalog, msg::kTooManyRepeatedRecords);
    end_step(kStatusNoData);
  }
}
