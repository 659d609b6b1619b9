// CONTRAST and ESTIMATE statements into EstimateStatement records: the fixed and random
// coefficient groups and rows as the grammar counted them, labels, divisors, SUBJECT and
// GROUP coefficient lists and the options.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/step_codes.h"
#include "state/step_options.h"
#include "state/step_status.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {

using namespace statement_names::estimate;

// Returns the node's own array without copying it, so the result is usable only as long as the
// statement node is. A null result goes with a list count of zero or less.
ParsedEffect* const* effect_list(const StatementNode* n, int slot) {
  return list_count(n, slot) > 0 ? static_cast<ParsedEffect* const*>(n->options[slot].items) : nullptr;
}

// The parts both statements share: coefficients, groups, rows, SUBJECT and GROUP lists.
void read_common_parts(const StepOptions& options, const StatementNode* n, EstimateStatement& s) {
  // Apart from the single values, the record borrows its arrays from the node: nothing is copied,
  // so the node has to outlive the record. Each count is read from the same slot as the effects or
  // ends array it belongs to; the coefficient arrays get no count of their own.
  s.e = option_bit(n, kBitE);
  s.singular = slot_value(n, kSlotSingular, options.statement_singular);
  // The missing number means that DF= was not given, which keeps it apart from any number the user
  // wrote.
  s.df = slot_given(n, kSlotDf) ? slot_value(n, kSlotDf, 0) : missing_number();
  s.fixed_effect_count = list_count(n, kSlotFixedEffects);
  s.fixed_effects = effect_list(n, kSlotFixedEffects);
  s.fixed_coefficients = list_doubles(n, kSlotFixedValues);
  s.fixed_group_count = list_count(n, kSlotFixedGroupEnds);
  s.fixed_group_ends = list_ints(n, kSlotFixedGroupEnds);
  s.fixed_row_count = list_count(n, kSlotFixedRowEnds);
  s.fixed_row_ends = list_ints(n, kSlotFixedRowEnds);
  s.random_effect_count = list_count(n, kSlotRandomEffects);
  s.random_effects = effect_list(n, kSlotRandomEffects);
  s.random_coefficients = list_doubles(n, kSlotRandomValues);
  s.random_group_count = list_count(n, kSlotRandomGroupEnds);
  s.random_group_ends = list_ints(n, kSlotRandomGroupEnds);
  s.random_row_count = list_count(n, kSlotRandomRowEnds);
  s.random_row_ends = list_ints(n, kSlotRandomRowEnds);
  s.subject_group_count = list_count(n, kSlotSubjectEnds);
  s.subject_values = list_doubles(n, kSlotSubjectValues);
  s.subject_group_ends = list_ints(n, kSlotSubjectEnds);
  s.group_group_count = list_count(n, kSlotGroupEnds);
  s.group_values = list_doubles(n, kSlotGroupValues);
  s.group_group_ends = list_ints(n, kSlotGroupEnds);
}

// A statement refused after its message: it gets no rows, and the step's status says so.
void refuse_statement(StepStatus& status, EstimateStatement& s) {
  // The record stays in the list with its place and the list's count unchanged, so code that walks
  // the list has to test active before it uses an entry.
  s.active = 0;
  raise_step_status(status, kStatusWarning);
}

// A random part needs a RANDOM statement; false after the message that says it is missing.
bool check_random_part(const StepOptions& options, StepStatus& status, const StatementNode* n, EstimateStatement& s, const char* name) {
  // The flag is stored even when the statement is then refused. Without a random part the function
  // returns true whatever the number of RANDOM statements.
  s.has_random_part = option_bit(n, kBitRandomPart);
  if (s.has_random_part && options.random_statement_count == 0) {
    reader_message_text(msg::kRowsNotBuilt, name);
    refuse_statement(status, s);
    return false;
  }
  return true;
}

// Returns the whole list if at least one statement is active, else null, so later steps see no
// list when nothing can be used. Of three statements with the second refused, the list keeps count
// 3 with entry 1 inactive.
EstimateStatementList* finish_list(EstimateStatementList* list) {
  for (std::int32_t i = 0; i < list->count; ++i)
    if (list->statements[i].active) return list;
  return nullptr;
}

// Divisor of each row from DIVISOR= and the rows' own (DIVISOR=); false after the message
// for a divisor below the SINGULAR= tolerance (one for the statement's, one for a row's).
bool read_divisors(const StepOptions& options, const StatementNode* n, EstimateStatement& s) {
  // The result for a row is the option's value times the row's own value. DIVISOR=2 with a row's
  // own 3 gives 1 * 2 = 2, then 2 * 3 = 6. Row count, labels and label lengths must be set before
  // the call, because they size the array and choose the message.
  std::int32_t k = list_count(n, kSlotDivisorOption);
  std::int32_t row_values = list_count(n, kSlotRowDivisors);
  // With no divisor of either sort the array is not allocated, so s.divisors keeps the value it
  // had.
  if (k == 0 && row_values == 0) return true;
  std::int32_t rows = s.row_count;
  s.divisors = alloc_records<double>(rows);
  // Starting from 1.0 lets the second loop multiply even when the statement has no option value.
  std::fill(s.divisors, s.divisors + rows, 1.0);
  // A missing value is not counted as too small; the two loops handle it themselves. The size is
  // compared without its sign, so negative divisors are accepted. The row's label goes into the
  // message when there is one, otherwise the message without a label is used.
  auto too_small = [&](double v, std::int32_t row) {
    if (is_missing_number(v) || std::fabs(v) >= options.singular) return false;
    if (s.label_lengths[row] > 0) {
      reader_message_text(msg::kDivisorNearZero, s.labels[row], s.label_lengths[row]);
    } else {
      reader_message(msg::kUnlabelledDivisorNearZero);
    }
    return true;
  };
  const double* option = list_doubles(n, kSlotDivisorOption);
  for (std::int32_t j = 0; j < rows && k > 0; ++j) {
    // When there are fewer option values than rows the last one is repeated: values 2 and 4 over
    // three rows give 2, 4, 4. Values beyond the last row are ignored.
    double v = option[std::min(j, k - 1)];
    if (too_small(v, j)) return false;
    s.divisors[j] = is_missing_number(v) ? 1.0 : v;
  }
  const double* own = list_doubles(n, kSlotRowDivisors);
  const std::int32_t* ends = list_ints(n, kSlotRowDivisorEnds);
  std::int32_t start = 0;
  // Each end is the position just past a row's values in the shared array, and equal neighbours
  // mean a row without a divisor. Ends 1, 1, 2 give row 0 the value own[0], row 1 nothing and row
  // 2 own[1]. Only the first value of a row is used.
  for (std::int32_t j = 0; j < rows && j < list_count(n, kSlotRowDivisorEnds); ++j) {
    std::int32_t end = ends[j];
    if (end > start) {
      double v = own[start];
      if (too_small(v, j)) return false;
      if (!is_missing_number(v)) s.divisors[j] *= v;
    }
    // Moves on for empty rows too, so that the next row starts at the right value.
    start = end;
  }
  return true;
}

}  // namespace

// Reads each CONTRAST into its own record and gives the finished list to both records and options,
// which share the one object. It returns 0 in all cases; a refused statement shows in the step
// status and in its active flag.
int parse_contrast_statements(StepOptions& options, ReaderRecords& records, StepStatus& status, const StatementNode* head) {
  int count = count_statements(head, "CONTRAST");
  records.summary->contrast_statements = count;
  if (count == 0) return 0;
  auto* list = alloc_records<EstimateStatementList>(1);
  list->count = count;
  list->statements = alloc_records<EstimateStatement>(count);
  const StatementNode* n = nullptr;
  for (int i = 0; i < count; ++i) {
    n = next_statement(head, n, "CONTRAST");
    EstimateStatement& s = list->statements[i];
    // Has to come before the checks, since a refusal works by clearing this flag again.
    s.active = 1;
    s.kind = 'c';
    // A refused statement is left before its label is read, so it does not add to the widest
    // label.
    if (!check_random_part(options, status, n, s, "CONTRAST")) continue;
    s.label = slot_text(n, kSlotContrastLabel);
    s.label_length = s.label != nullptr ? static_cast<std::int32_t>(std::strlen(s.label)) : 0;
    s.chisq = option_bit(n, kBitChisq);
    read_common_parts(options, n, s);
    list->widest_label = std::max(list->widest_label, s.label_length);
  }
  records.contrasts = finish_list(list);
  options.contrasts = records.contrasts;
  return 0;
}

// Works like the CONTRAST reader, but an ESTIMATE can hold several labelled rows, so labels and
// divisors are kept per row.
int parse_estimate_statements(StepOptions& options, ReaderRecords& records, StepStatus& status, const StatementNode* head) {
  int count = count_statements(head, "ESTIMATE");
  records.summary->estimate_statements = count;
  if (count == 0) return 0;
  auto* list = alloc_records<EstimateStatementList>(1);
  list->count = count;
  list->statements = alloc_records<EstimateStatement>(count);
  const StatementNode* n = nullptr;
  for (int i = 0; i < count; ++i) {
    n = next_statement(head, n, "ESTIMATE");
    EstimateStatement& s = list->statements[i];
    s.active = 1;
    s.kind = 'e';
    if (!check_random_part(options, status, n, s, "ESTIMATE")) continue;
    read_common_parts(options, n, s);
    read_confidence_options(n, kBitCl, kSlotAlpha, &s.cl, &s.alpha);
    s.lower = option_bit(n, kBitLower);
    s.upper = option_bit(n, kBitUpper);
    // The statement is refused but reading goes on, so its labels still count for the widest label
    // and a bad divisor is still reported.
    if (s.lower && s.upper) {
      // One test cannot have its alternative on both sides.
      reader_message(msg::kBothTails);
      refuse_statement(status, s);
    }
    // The label ends define the number of rows. This has to precede read_divisors, which relies on
    // the row count and on both label arrays.
    s.row_count = list_count(n, kSlotLabelEnds);
    s.labels = alloc_records<const char*>(s.row_count);
    s.label_lengths = alloc_records<std::int32_t>(s.row_count);
    for (std::int32_t j = 0; j < s.row_count; ++j) {
      std::int32_t length = 0;
      const char* text = list_text(n, kSlotLabels, j, &length);
      // A row without a label gets an empty text and length 0, so labels never hold a null
      // pointer, and the length test in read_divisors picks the message without a label.
      s.labels[j] = text != nullptr ? text : "";
      s.label_lengths[j] = text != nullptr ? length : 0;
      list->widest_label = std::max(list->widest_label, s.label_lengths[j]);
    }
    if (!read_divisors(options, n, s)) refuse_statement(status, s);
  }
  records.estimates = finish_list(list);
  options.estimates = records.estimates;
  return 0;
}
