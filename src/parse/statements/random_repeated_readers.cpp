// RANDOM statements into RandomStatement records and the RANDOM design of all their
// effects; the REPEATED statement into the RepeatedStatement with its one-effect design and
// its sorted R, RC, RCI, RCORR and RI subject lists.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "design/design_builder.h"
#include "design/design_description.h"
#include "host/step_codes.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "host/host_memory.h"
#include "numeric/int_conversion.h"
#include "parse/effects/parse_services.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {

using namespace statement_names::covariance;
namespace random_names = statement_names::random;
namespace repeated_names = statement_names::repeated;

// Band of TYPE=: 1 when not given, unlimited for -999; 0 or less refused.
std::int32_t read_band(const StatementNode* n, const char* statement) {
  if (!slot_given(n, kSlotBand)) return 1;
  double band = slot_value(n, kSlotBand, 1);
  // The test for -999 has to come before the check for positive values, which would refuse it.
  if (band == -999) return kUnlimitedBand;
  std::int32_t value = saturate_to_int32(band);
  if (value <= 0) {
    reader_message_text(msg::kBandOfType, statement);
    end_parse_step(kStatusStatementRefused);
  }
  return value;
}

// The single SUBJECT= or GROUP= effect of a statement, null when absent.
const ParsedEffect* read_single_effect(const StatementNode* n, int slot, const char* option, std::int32_t* given) {
  // The counter behind `given` rises by one for each statement that has the option and stays as it
  // is otherwise. RANDOM and REPEATED pass the same two counters, so these run across both kinds
  // of statement.
  std::int32_t count = list_count(n, slot);
  if (count > 1) {
    reader_message_text(msg::kOneEffectOption, option);
    end_parse_step(kStatusParseFailed);
  }
  if (count == 0) return nullptr;
  *given += 1;
  return static_cast<ParsedEffect* const*>(n->options[slot].items)[0];
}

bool is_named_intercept(const ParsedEffect* e) {
  // An effect counts as the intercept when it has no variable codes and its name matches exactly,
  // case included. The length is tested first, so memcmp does not read past a shorter name.
  return effect_code_count(e) == 0 && e->name_length == 9 && std::memcmp(e->name, "Intercept", 9) == 0;
}

// [max(n, 1), v1 - 1, ..., vn - 1] ascending, equal entries in order; [1, 0] without a list.
std::int32_t* build_subject_list(const StatementNode* n, int slot) {
  std::int32_t count = list_count(n, slot);
  // One extra entry holds the count in front. Without a list nothing is written to list[1], so the
  // result [1, 0], the first subject alone, depends on the allocation being zeroed. Subjects 3, 1,
  // 2 give [3, 0, 1, 2].
  auto* list = alloc_records<std::int32_t>(std::max(count, 1) + 1);
  list[0] = std::max(count, 1);
  if (count == 0) return list;
  double* values = list_doubles(n, slot);
  // The check inside is a negated conjunction so that a NaN, for which these comparisons are
  // false, is refused too. It also has to pass before the cast to int32, which is undefined for
  // values out of range.
  for (std::int32_t i = 0; i < count; ++i) {
    // A subject number is a whole number from 1 that an int holds.
    if (!(values[i] >= 1.0 && values[i] <= 2147483647.0 && values[i] == std::floor(values[i]))) {
      char text[32];
      const int length = std::snprintf(text, sizeof text, "%g", values[i]);
      // snprintf returns the length it wanted to write, or a negative number on error; the clamp
      // keeps it within 0 to 31, the characters the buffer can hold.
      reader_message_text(msg::kBadRSubjectNumber, text, std::clamp(length, 0, static_cast<int>(sizeof text) - 1));
      end_parse_step(kStatusStatementRefused);
    }
    const std::int32_t subject = static_cast<std::int32_t>(values[i]) - 1;
    std::int32_t at = i + 1;
    // Insertion sort step: larger entries move up one place until the new one fits. Stopping at 1
    // keeps the count in list[0] out of the sort. With 3 then 1, the stored 2 moves from list[1]
    // to list[2] and 0 takes its place.
    while (at > 1 && list[at - 1] > subject) {
      list[at] = list[at - 1];
      --at;
    }
    list[at] = subject;
  }
  return list;
}

// A design of `effects` sharing the fixed design's variable tables; null when the step has
// no fixed design (the readers run without a host in their own tests).
DesignDescription* build_shared_design(const StepOptions& options, ParsedEffect* const* effects, std::int32_t count,
                                       bool share_pieces = false) {
  if (options.fixed_design == nullptr) return nullptr;
  auto* design = static_cast<DesignDescription*>(alloc_main_zeroed(sizeof(DesignDescription)));
  build_effect_design(design, options.fixed_design, effects, count, share_pieces);
  return design;
}

// A RANDOM effect takes one piece of an EFFECT statement: a statement divided into pieces (a
// POLYNOMIAL statement without NOSEPARATE, a SPLINE statement with SEPARATE, SPLIT or
// MULTISCALE knots) cannot be used, nor one that the fixed design does not hold.
void refuse_divided_statements(const StepOptions& options, const ParsedEffect* e) {
  const DesignDescription* fixed = options.fixed_design;
  if (fixed == nullptr) return;
  for (const CodeList* list : {&e->crossed, &e->nested}) {
    for (std::int32_t c = 0; c < list->count; ++c) {
      if (!is_effect_code(list->codes[c])) continue;
      // Codes count down from kEffectCodeBase: the base itself is statement 0, one less is
      // statement 1, and so on.
      const std::int32_t statement = -list->codes[c] + kEffectCodeBase;
      if (statement < 0 || statement >= fixed->effect_statement_count) {
        reader_message_text(msg::kConstructedNotSupported, "RANDOM");
        end_parse_step(kStatusStatementRefused);
      }
      // The table holds two entries per statement, the index of its first piece and its number of
      // pieces. One piece is not enough to pass: that piece must not be marked as split either.
      // The range check above protects both lookups.
      if (fixed->effect_statement_table[2 * statement + 1] != 1 ||
          fixed->pieces[fixed->effect_statement_table[2 * statement]].split_piece) {
        reader_message(msg::kRandomPiecedEffect);
        end_parse_step(kStatusStatementRefused);
      }
    }
  }
}

}  // namespace

// Works in two passes, because one design covers the effects of all RANDOM statements. The first
// pass reads and checks each statement and notes where its effects start; then the design is built
// from the joined effects, and the second pass links each statement to its effect records. The
// fixed design has to exist before this runs, or no RANDOM design is built.
int parse_random_statements(StepOptions& options, ReaderRecords& reader_records, GroupWork& work, const StatementNode* head) {
  int count = count_statements(head, "RANDOM");
  if (count == 0) return 0;
  auto* records = alloc_records<RandomStatement>(count);
  const StatementNode* n = nullptr;
  for (int i = 0; i < count; ++i) {
    n = next_statement(head, n, "RANDOM");
    RandomStatement& r = records[i];
    r.type = saturate_to_int32(slot_value(n, kSlotType, kCovVc));
    if (r.type == kCovUn) options.has_un_type = 1;
    // One statement with NOFULLZ sets it for the whole step; later statements cannot clear it.
    if (!options.nofullz) options.nofullz = option_bit(n, random_names::kBitNofullz);
    r.effect_count = list_count(n, kSlotEffects);
    r.effects = r.effect_count > 0 ? static_cast<ParsedEffect* const*>(n->options[kSlotEffects].items) : nullptr;
    // The running total gives the position of the statement's first effect in the joined list.
    // Starting from 0, statements with 2 and 3 effects get 0 and 2, and the total ends at 5.
    r.first_effect = options.random_effect_count;
    options.random_effect_count += r.effect_count;
    r.cl = option_bit(n, random_names::kBitCl);
    r.alpha = slot_value(n, random_names::kSlotAlpha, 0.05);
    // ALPHA= implies CL, and CL implies SOLUTION, so these lines must stay in this order.
    if (slot_given(n, random_names::kSlotAlpha)) r.cl = 1;
    r.solution = option_bit(n, random_names::kBitSolution) || r.cl;
    r.band = read_band(n, "RANDOM");
    // AR and TOEP accept no band other than 1, which is also what read_band returns when none is
    // given.
    if (r.type == kCovAr && r.band != 1) {
      reader_message_text(msg::kBandOfType, "RANDOM");
      end_parse_step(kStatusStatementRefused);
    }
    if (r.type == kCovToep && r.band != 1) {
      reader_message(msg::kToepBandNotOne);
      end_parse_step(kStatusStatementRefused);
    }
    r.subject = read_single_effect(n, kSlotSubject, "SUBJECT=", &options.subject_given);
    // -1 says that no index has been assigned yet; resolve_subject_group_effects runs after all
    // the statement readers.
    r.subject_index = -1;
    r.group = read_single_effect(n, kSlotGroup, "GROUP=", &options.group_given);
    r.group_index = -1;
  }
  options.random_statement_count = count;
  reader_records.random = records;
  options.random_statements = records;
  // Joining in statement order is what makes first_effect + k the design position of the
  // statement's k-th effect.
  std::vector<ParsedEffect*> all_effects;
  for (int i = 0; i < count; ++i)
    all_effects.insert(all_effects.end(), records[i].effects, records[i].effects + records[i].effect_count);
  DesignDescription* design =
      build_shared_design(options, all_effects.data(), static_cast<std::int32_t>(all_effects.size()), true);
  work.designs.random = design;
  options.random_design = design;
  for (int i = 0; i < count; ++i) {
    RandomStatement& r = records[i];
    if (r.cl) options.random_cl = 1;
    if (r.solution) reader_records.print_options->random_solution = 1;
    // Without the test on effect_count, a last statement that has no effects would point one past
    // the final effect record.
    if (design != nullptr && r.effect_count > 0) r.first_effect_record = &design->effects[r.first_effect];
    for (std::int32_t k = 0; k < r.effect_count; ++k) {
      const ParsedEffect* e = r.effects[k];
      // Effects that use EFFECT statements are checked here, before their pieces are resolved in
      // the design below.
      if (refers_to_constructed_effect(e)) {
        refuse_divided_statements(options, e);
        options.random_constructed_effects = 1;
      }
      if (design != nullptr) resolve_statement_pieces(design, &design->effects[r.first_effect + k]);
      // A RANDOM effect called Intercept is ambiguous when the input data set has a variable of
      // that name; this is reported and reading continues.
      std::int32_t number = 0;
      if (is_named_intercept(e) && options.input_data_set != nullptr &&
          parse_services().find_variable(options.input_data_set, "Intercept", 9, &number))
        reader_message_text(msg::kRandomIntercept, "Intercept", 9);
    }
  }
  // Without a RANDOM effect that uses them the pieces stay the fixed design's alone, so that
  // the RANDOM design's levelization does not set them up a second time.
  if (design != nullptr && !options.random_constructed_effects) {
    design->piece_count = 0;
    design->pieces = nullptr;
  }
  options.has_constructed_effects = options.fixed_constructed_effects || options.random_constructed_effects;
  return 0;
}

// Fills a local record and stores it in the options and reader records at the end, after the
// checks have passed. At most one REPEATED statement with exactly one effect is accepted, and its
// type must be VC, UN, AR or CHOL.
int parse_repeated_statement(StepOptions& options, ReaderRecords& reader_records, GroupWork& work, const StatementNode* head) {
  int count = count_statements(head, "REPEATED");
  if (count == 0) return 0;
  if (count > 1) {
    reader_message_text(msg::kOnlyOneStatement, "REPEATED");
    end_parse_step(kStatusStatementRefused);
  }
  const StatementNode* n = find_statement(head, "REPEATED", 0);
  auto* r = alloc_records<RepeatedStatement>(1);
  r->type = saturate_to_int32(slot_value(n, kSlotType, kCovVc));
  if (r->type != kCovVc && r->type != kCovUn && r->type != kCovAr && r->type != kCovChol) {
    reader_message(msg::kRepeatedType);
    end_parse_step(kStatusStatementRefused);
  }
  r->effect_count = list_count(n, kSlotEffects);
  if (r->effect_count == 0) {
    reader_message(msg::kRepeatedNeedsEffect);
    end_parse_step(kStatusStatementRefused);
  }
  if (r->effect_count > 1) {
    reader_message(msg::kRepeatedOneEffect);
    end_parse_step(kStatusStatementRefused);
  }
  r->effects = static_cast<ParsedEffect* const*>(n->options[kSlotEffects].items);
  r->band = read_band(n, "REPEATED");
  if (r->type == kCovAr && r->band != 1) {
    reader_message_text(msg::kBandOfType, "REPEATED");
    end_parse_step(kStatusStatementRefused);
  }
  if (r->type == kCovUn) options.has_un_type = 1;
  r->subject = read_single_effect(n, kSlotSubject, "SUBJECT=", &options.subject_given);
  // RANDOM can do without SUBJECT=, but REPEATED cannot.
  if (r->subject == nullptr) {
    reader_message(msg::kRepeatedNeedsSubject);
    end_parse_step(kStatusParseFailed);
  }
  r->group = read_single_effect(n, kSlotGroup, "GROUP=", &options.group_given);
  r->group_index = -1;

  const ParsedEffect* effect = r->effects[0];
  DesignDescription* design = build_shared_design(options, r->effects, 1);
  if (design != nullptr) r->effect_record = &design->effects[0];
  if (refers_to_constructed_effect(effect)) {
    reader_message_text(msg::kConstructedNotSupported, "REPEATED");
    end_parse_step(kStatusStatementRefused);
  }
  // The repeated effect may hold CLASS variables only, so a continuous variable in it is refused.
  if (effect->continuous.count > 0) {
    reader_message(msg::kRepeatedContinuous);
    end_parse_step(kStatusStatementRefused);
  }

  // The bit and the list of subjects of each of R, RC, RCI, RCORR and RI.
  static constexpr struct {
    // The table value indexes both r_tables and subject_lists, so the order of the rows below does
    // not matter.
    RepeatedTable table;
    int bit;
    int slot;
  } kTables[] = {
      {kTableR, repeated_names::kBitR, repeated_names::kSlotR},
      {kTableRcorr, repeated_names::kBitRcorr, repeated_names::kSlotRcorr},
      {kTableRc, repeated_names::kBitRc, repeated_names::kSlotRc},
      {kTableRci, repeated_names::kBitRci, repeated_names::kSlotRci},
      {kTableRi, repeated_names::kBitRi, repeated_names::kSlotRi},
  };
  for (const auto& t : kTables) {
    reader_records.print_options->r_tables[t.table] = option_bit(n, t.bit);
    if (option_bit(n, t.bit)) {
      // An option given without subjects still gets a list, [1, 0], which selects the first
      // subject. A list is built only for a table that was asked for.
      r->subject_lists[t.table] = build_subject_list(n, t.slot);
      reader_records.print_options->any_r_table = 1;
    }
  }
  reader_records.repeated = r;
  options.repeated_statement = r;
  work.designs.repeated = design;
  options.repeated_design = design;
  return 0;
}
