// The EFFECT statements: each one's name, kind, variables and options, read from its statement
// node into the record the design builder turns into constructed-effect pieces. Lists are
// copied, so that the builder may sort and cut them.
#include "parse/statements/effect_statement_reader.h"

#include <cstring>

#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/text_utils.h"

namespace {

using namespace statement_names::effect;
// The one knot method for which read_one takes a list found in the knot-number slot as the
// percentile list; every other method code leads to the separate knot list slot.
constexpr int kPercentilesMethod = 5;

// Writes the count before it tests for an empty list, so a caller that gets null also gets the
// matching count and need not test the slot itself. The result is a separate array: changing it
// leaves the statement node as it was.
std::int32_t* copy_ints(const StatementNode* n, int slot, std::int32_t* count) {
  *count = list_count(n, slot);
  if (*count <= 0) return nullptr;
  auto* out = alloc_records<std::int32_t>(*count);
  std::memcpy(out, list_ints(n, slot), sizeof(std::int32_t) * static_cast<std::size_t>(*count));
  return out;
}

// The counterpart of copy_ints for doubles, under the same rule: null goes with a count of zero or
// less.
double* copy_doubles(const StatementNode* n, int slot, std::int32_t* count) {
  *count = list_count(n, slot);
  if (*count <= 0) return nullptr;
  auto* out = alloc_records<double>(*count);
  std::memcpy(out, list_doubles(n, slot), sizeof(double) * static_cast<std::size_t>(*count));
  return out;
}

// Returns -1 for a slot that was not given, so a given 0 stays distinct from no value at all. The
// cast drops a fraction: 2.9 is read as 2.
std::int32_t int_slot(const StatementNode* n, int slot) {
  return slot_given(n, slot) ? static_cast<std::int32_t>(slot_value(n, slot, -1)) : -1;
}

// The last text of a list slot of quoted texts, null when none was given.
const char* text_slot(const StatementNode* n, int slot) {
  // When the option was repeated the last text wins: with three texts the index used is 2.
  const std::int32_t count = list_count(n, slot);
  std::int32_t length = 0;
  return count > 0 ? list_text(n, slot, count - 1, &length) : nullptr;
}

// A single variable of a slot (its number), 0 when not given.
std::int32_t variable_slot(const StatementNode* n, int slot) {
  return list_count(n, slot) > 0 ? list_ints(n, slot)[0] : 0;
}

// Fills one record from one node. Integer options that were not given become -1, knot bounds
// become the missing number, and single variables become 0, so the user of the record can tell an
// absent option from a given one without the node.
void read_one(const StatementNode* n, EffectStatementRequest* s) {
  const char* name = nullptr;
  std::int64_t length = 0;
  // Both tests must pass: the slot has to be given before its items are read, and get_list_name
  // must return 0 before name and length can be used. Otherwise the name becomes an empty text,
  // not null.
  if (slot_given(n, kSlotName) && get_list_name(n->options[kSlotName].items, 0, &name, &length) == 0) {
    // One byte more than the name is allocated, but memcpy fills only the name itself. The
    // terminator therefore depends on alloc_records handing out zeroed memory; name_length leaves
    // it out.
    char* copy = alloc_records<char>(length + 1);
    std::memcpy(copy, name, static_cast<std::size_t>(length));
    s->name = copy;
    s->name_length = static_cast<std::int32_t>(length);
  } else {
    s->name = "";
  }
  s->kind = int_slot(n, kSlotKind);
  s->variables = copy_ints(n, kSlotVariables, &s->variable_count);
  s->weight_given = slot_given(n, kSlotWeights);
  s->weights = copy_ints(n, kSlotWeights, &s->weight_count);
  s->details = option_bit(n, kBitDetails);
  s->noeffect = option_bit(n, kBitNoeffect);
  s->stdize = option_bit(n, kBitStdize);
  s->delimiter_given = slot_given(n, kSlotDelimiter);
  s->delimiter = text_slot(n, kSlotDelimiter);
  // One option bit serves two effect kinds, so the kind must be read first. With the bit set, kind
  // 3 gets natural_cubic and kind 5 gets show_levels below; for other kinds the bit sets neither.
  s->natural_cubic = s->kind == 3 && option_bit(n, kBitNaturalOrLevels);
  s->separate = option_bit(n, kBitSeparate);
  s->split = option_bit(n, kBitSplit);
  s->data_boundary = option_bit(n, kBitDataBoundary);
  s->tpf_noint = option_bit(n, kBitTpfNoint);
  s->tpf_nopowers = option_bit(n, kBitTpfNopowers);
  s->degree = int_slot(n, kSlotDegree);
  s->basis = int_slot(n, kSlotBasis);
  s->knot_method = int_slot(n, kSlotKnotMethod);
  // The bounds are real numbers for which -1 could be a proper value, so the missing number marks
  // an absent bound instead.
  s->knot_min = slot_value(n, kSlotKnotMin, missing_number());
  s->knot_max = slot_value(n, kSlotKnotMax, missing_number());
  s->start_scale = int_slot(n, kSlotStartScale);
  s->end_scale = int_slot(n, kSlotEndScale);
  // Slot 8 holds the n of EQUAL(n) and PERCENTILES(n), or the list of PERCENTILELIST.
  const bool listed = slot_given(n, kSlotKnotNumber) && n->options[kSlotKnotNumber].items != nullptr;
  // The items pointer tells a list from a single number. PERCENTILELIST with 25 50 75 gives
  // list_count 3 and knot_number -1, while PERCENTILES(3) has no items and gives knot_number 3. In
  // the second case the list comes from the knot list slot and may be null.
  if (s->knot_method == kPercentilesMethod && listed) {
    s->percentile_list = 1;
    s->list = copy_doubles(n, kSlotKnotNumber, &s->list_count);
    s->knot_number = -1;
  } else {
    s->knot_number = int_slot(n, kSlotKnotNumber);
    s->list = copy_doubles(n, kSlotKnotList, &s->list_count);
  }
  s->noseparate = option_bit(n, kBitNoseparate);
  s->standardize = option_bit(n, kBitStandardize);
  s->prefix_none = option_bit(n, kBitPrefixNone);
  s->exponent_given = option_bit(n, kBitExponent);
  s->expand = option_bit(n, kBitExpand);
  s->include_name = option_bit(n, kBitIncludeName);
  s->product_none = option_bit(n, kBitProductNone);
  s->poly_degree = int_slot(n, kSlotPolyDegree);
  s->max_exponent = int_slot(n, kSlotMaxExponent);
  s->standardize_kind = int_slot(n, kSlotStandardizeKind);
  s->method = int_slot(n, kSlotMethod);
  s->prefix = text_slot(n, kSlotPrefix);
  s->exponent_symbol = slot_text(n, kSlotExponent);
  s->product_symbol = slot_text(n, kSlotProduct);
  s->nlag = int_slot(n, kSlotNlag);
  s->within = copy_ints(n, kSlotWithin, &s->within_count);
  s->period = variable_slot(n, kSlotPeriod);
  s->design_role = variable_slot(n, kSlotDesignRole);
  s->show_levels = s->kind == 5 && option_bit(n, kBitNaturalOrLevels);
}

}  // namespace

// Goes through the statements twice: once to size the array, once to fill it. Both passes must use
// the same keyword test, or the second could write past the end of the array or leave records
// unfilled.
EffectStatementRequest* read_effect_statements(const StatementNode* head, std::int32_t* count) {
  // The keyword is stored NUL-terminated: compare it whole.
  std::int32_t found = 0;
  for (const StatementNode* n = head; n != nullptr; n = n->next) {
    if (std::strcmp(n->keyword, "EFFECT") == 0) ++found;
  }
  *count = found;
  // The count is already stored as 0 here, so null and a zero count always go together.
  if (found == 0) return nullptr;
  auto* requests = alloc_records<EffectStatementRequest>(found);
  std::int32_t k = 0;
  for (const StatementNode* n = head; n != nullptr; n = n->next) {
    if (std::strcmp(n->keyword, "EFFECT") == 0) read_one(n, &requests[k++]);
  }
  return requests;
}
