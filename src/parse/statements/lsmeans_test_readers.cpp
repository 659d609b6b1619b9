// LSMEANS statements into the LsmeansSet and TEST statements into TestStatement entries;
// the TEST effects are matched to design effects by the resolution step.
#include <cstring>
#include <vector>

#include "design/constructed_effect_checks.h"
#include "host/step_codes.h"
#include "state/step_options.h"
#include "state/step_status.h"
#include "parse/effects/effect_list_frame.h"
#include "parse/effects/parse_services.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {

using namespace statement_names::lsmeans;
namespace test_names = statement_names::test;


// Gives the node's own array, uncopied, or null for an empty list. Callers therefore bound their
// loops by list_count of the same slot.
ParsedEffect* const* effect_list(const StatementNode* n, int slot) {
  return list_count(n, slot) > 0 ? static_cast<ParsedEffect* const*>(n->options[slot].items) : nullptr;
}

// The DIFF= kind of an LSMEANS statement with DIFF. The parser stores the grammar's kind
// negated; DIFF without a kind is all pairs, as is a value the grammar cannot give.
DiffKind read_diff_kind(const StatementNode* n) {
  if (list_count(n, kSlotDiffCodes) == 0) return DiffKind::kAll;
  // A stored -2 becomes kind 2. Only the first code is read. The range is checked before the cast,
  // so no value outside the known kinds reaches the switch to DiffKind.
  const std::int32_t kind = -list_ints(n, kSlotDiffCodes)[0];
  const bool known = kind >= static_cast<std::int32_t>(DiffKind::kAll) && kind <= static_cast<std::int32_t>(DiffKind::kAnom);
  return known ? static_cast<DiffKind>(kind) : DiffKind::kAll;
}

// Design-effect indexes of a TEST statement's effects: the intercept first unless NOINT,
// then the MODEL effects in order.
void match_test_effects(const StepOptions& options, ParsedEffect* const* model, std::int32_t model_count, TestStatement& t) {
  // Matches are gathered in a vector first because their number is unknown until the end: effects
  // without a match are left out without a message.
  std::vector<std::int32_t> matched;
  // The intercept takes index 0 when the model has one. For MODEL effects A and B that makes A 1
  // and B 2; with NOINT they are 0 and 1.
  std::int32_t offset = options.noint ? 0 : 1;
  for (std::int32_t k = 0; k < t.effect_count; ++k) {
    const ParsedEffect* e = t.effects[k];
    bool found = false;
    for (std::int32_t j = 0; j < model_count; ++j) {
      // Compares addresses, not names: an effect matches only if TEST and MODEL point to the same
      // ParsedEffect object.
      if (model[j] == e) {
        matched.push_back(j + offset);
        found = true;
      }
    }
    // The intercept is not in the MODEL list, so it is recognised by name, and only after the
    // search has failed. The length test comes first, which keeps memcmp within the name.
    if (!found && !options.noint && e->name_length == 9 && std::memcmp(e->name, "Intercept", 9) == 0)
      matched.push_back(0);
  }
  // From here effect_count is the number of matches and goes with t.matched. The effects array
  // keeps its full length, so the two arrays no longer pair up by position once an effect was left
  // out.
  t.effect_count = static_cast<std::int32_t>(matched.size());
  t.matched = nullptr;
  if (matched.empty()) return;
  t.matched = alloc_records<std::int32_t>(t.effect_count);
  std::memcpy(t.matched, matched.data(), matched.size() * sizeof(std::int32_t));
}

}  // namespace

// Reads the statements into one set and gathers flags and totals over them as it goes. Without any
// LSMEANS statement the print option, the set and the count are all cleared, so no earlier values
// remain.
int parse_lsmeans_statements(StepOptions& options, ReaderRecords& records, StepStatus& status, const StatementNode* head) {
  int count = count_statements(head, "LSMEAN");
  if (count == 0) {
    records.print_options->lsmeans = 0;
    options.lsmeans = nullptr;
    records.summary->lsmeans_statements = 0;
    return 0;
  }
  records.print_options->lsmeans = 1;
  auto* set = alloc_records<LsmeansSet>(1);
  // Sized for all statements; dropped ones leave unused entries at the end, because accepted
  // counts only those kept.
  set->entries = alloc_records<LsmeansStatement>(count);
  int accepted = 0;
  int first_sides = 0;
  const StatementNode* n = nullptr;
  for (int i = 0; i < count; ++i) {
    n = next_statement(head, n, "LSMEAN");
    // SLICE= effects are checked before the entry is touched, and the same pointer is stored in
    // the record later.
    ParsedEffect* const* slices = effect_list(n, kSlotSlice);
    for (std::int32_t k = 0; k < list_count(n, kSlotSlice); ++k) {
      if (refers_to_constructed_effect(slices[k])) {
        reader_message_text(msg::kConstructedNotSupported, "LSMEANS / SLICE=");
        end_parse_step(kStatusStatementRefused);
      }
    }
    // LS-means rows cannot be built over some combinations of constructed effects: the
    // statement is dropped and its entry reused by the next one.
    if (check_constructed_effects(options.fixed_design, 1, 0) != 0) {
      reader_message(msg::kLsmeansOverConstructed);
      continue;
    }
    // Indexed by accepted, not by i, so the kept entries have no gaps between them.
    LsmeansStatement& s = set->entries[accepted];
    s = LsmeansStatement{};
    s.diff = option_bit(n, kBitDiff);
    // The difference and control fields are filled only with DIFF; otherwise they keep the values
    // from the reset above.
    if (s.diff) {
      set->any_diff = 1;
      s.diff_kind = read_diff_kind(n);
      if (s.diff_kind == DiffKind::kAnom) {
        s.anom = 1;
        set->any_anom = 1;
      }
      s.control = is_control_kind(s.diff_kind);
      // first_sides remembers the first DIFF statement's sides, with 0 meaning none seen yet. A
      // two-sided kind followed by a one-sided one compares 1 with 2 and sets mixed_sides;
      // statements without DIFF do not take part.
      int sides = is_one_sided_kind(s.diff_kind) ? 1 : 2;
      if (first_sides == 0) {
        first_sides = sides;
      } else if (sides != first_sides) {
        set->mixed_sides = 1;
      }
      s.control_count = list_count(n, kSlotControlValues);
      // Points to the option slot itself, not to its items, so the node must remain in place while
      // the record is in use.
      s.control_values = slot_given(n, kSlotControlValues) ? &n->options[kSlotControlValues] : nullptr;
      s.control_group_ends = list_ints(n, kSlotControlEnds);
      s.control_group_count = list_count(n, kSlotControlEnds);
    }
    s.text_width = 10;
    s.slice_count = list_count(n, kSlotSlice);
    s.slice_effects = slices;
    if (s.slice_count > 0) set->any_slice = 1;
    read_confidence_options(n, kBitCl, kSlotAlpha, &s.cl, &s.alpha);
    s.cov = option_bit(n, kBitCov);
    s.corr = option_bit(n, kBitCorr);
    s.e = option_bit(n, kBitE);
    s.singular = slot_value(n, kSlotSingular, options.statement_singular);
    s.df = slot_given(n, kSlotDf) ? slot_value(n, kSlotDf, 0) : missing_number();
    s.effect_count = list_count(n, kSlotEffects);
    s.effects = effect_list(n, kSlotEffects);
    // The statement gets a message and a warning status but is still accepted, so later code can
    // meet an entry with no effects.
    if (s.effect_count == 0) {
      reader_message(msg::kLsmeansWithoutEffects);
      raise_step_status(status, kStatusWarning);
    }
    set->effect_total += s.effect_count;
    set->any_cl |= s.cl;
    set->any_cov |= s.cov;
    set->any_corr |= s.corr;
    ++accepted;
  }
  options.lsmeans = set;
  // The summary holds the statements kept, which can be fewer than were written.
  records.summary->lsmeans_statements = accepted;
  return 0;
}

// Works in two passes: the first reads and checks every TEST statement, the second replaces its
// effects by design-effect indexes. The checks have to run first because matching changes
// effect_count.
int parse_test_statements(StepOptions& options, StepStatus& status, const StatementNode* head) {
  int count = count_statements(head, "TEST");
  options.test_statement_count = count;
  if (count == 0) return 0;
  auto* entries = alloc_records<TestStatement>(count);
  const StatementNode* n = nullptr;
  for (int i = 0; i < count; ++i) {
    n = next_statement(head, n, "TEST");
    TestStatement& t = entries[i];
    t.effect_count = list_count(n, kSlotEffects);
    t.effects = effect_list(n, kSlotEffects);
    if (t.effect_count == 0) {
      reader_message(msg::kTestWithoutEffects);
      raise_step_status(status, kStatusWarning);
    }
    for (std::int32_t k = 0; k < t.effect_count; ++k) {
      const ParsedEffect* e = t.effects[k];
      // With NOINT there is no intercept to test, so naming it is refused instead of being left
      // out by the matching. The name alone does not decide: effect_code_count must be 0 as well.
      if (options.noint && effect_code_count(e) == 0 && e->name_length == 9 && std::memcmp(e->name, "Intercept", 9) == 0) {
        issue_texts_message(kEffectCatalog, msg::kEffectNotInModel, {"Intercept", "TEST", "TEST"});
        end_parse_step(kStatusStatementRefused);
      }
    }
    // Set for every TEST statement, whatever its options.
    t.types[2] = 1;
    // Either option is enough to show the coefficients.
    t.show_coefficients = option_bit(n, test_names::kBitE) || option_bit(n, test_names::kBitE3);
    t.df = slot_given(n, test_names::kSlotDf) ? slot_value(n, test_names::kSlotDf, 0) : missing_number();
    t.chisq = option_bit(n, test_names::kBitChisq);
  }
  // The MODEL statement is looked up from the summary's first statement rather than from head, and
  // its effect list is fetched once for all TEST statements.
  const StatementNode* model = find_statement(static_cast<const StatementNode*>(options.summary->first_statement), "MODEL", 0);
  const std::int32_t model_count = list_count(model, statement_names::model::kSlotEffects);
  auto* const* model_effects =
      model_count > 0 ? static_cast<ParsedEffect* const*>(model->options[statement_names::model::kSlotEffects].items) : nullptr;
  // The order of the MODEL list fixes the indexes, so the list must be the same one the fixed
  // design was built from.
  for (std::int32_t i = 0; i < count; ++i) match_test_effects(options, model_effects, model_count, entries[i]);
  options.tests = entries;
  return 0;
}
