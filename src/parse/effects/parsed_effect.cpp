// ParsedEffect records: allocation from the main allocator, sorted insertion of variable
// codes, the total order used by the duplicate search, and release.
#include "parse/effects/parsed_effect.h"

#include <algorithm>
#include <cstring>

#include "parse/effects/parse_services.h"

namespace {

// Negative codes below -1 first in decreasing value, then the others increasing.
bool code_precedes(std::int32_t a, std::int32_t b) {
  // Codes of -2 and below form a group ahead of all others, and only that group runs downwards.
  // The codes 4, -3, 0, -2, -1 are therefore kept as -2, -3, -1, 0, 4.
  bool a_low = a <= -2, b_low = b <= -2;
  if (a_low != b_low) return a_low;
  return a_low ? a > b : a < b;
}

// A repeat is stored again for these cases, so a continuous variable crossed with itself keeps two
// entries. In a plain crossed or nested list a repeat collapses into the entry already there.
bool keeps_equal_codes(std::int32_t code, int list_type) {
  return is_effect_code(code) || list_type == kListContinuous || list_type == kListNegative ||
         list_type == kListEffectName;
}

// kListNegative has no list of its own: like any type not named here, it falls to the continuous
// list.
CodeList& list_of_type(ParsedEffect* effect, int list_type) {
  switch (list_type) {
    case kListCrossed:
    case kListEffectName:
      return effect->crossed;
    case kListNested:
      return effect->nested;
    default:
      return effect->continuous;
  }
}

// The count decides before any code does, so {9} sorts ahead of {1, 2}. Codes compare as plain
// integers here, not by code_precedes.
int compare_code_lists(const CodeList& a, const CodeList& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  for (std::int32_t i = 0; i < a.count; ++i)
    if (a.codes[i] != b.codes[i]) return a.codes[i] < b.codes[i] ? -1 : 1;
  return 0;
}

}  // namespace

ParsedEffect* alloc_parsed_effect() {
  return static_cast<ParsedEffect*>(parse_services().allocate_zeroed(sizeof(ParsedEffect)));
}

ParsedEffect* alloc_named_parsed_effect(std::int32_t name_limit) {
  ParsedEffect* effect = alloc_parsed_effect();
  // The extra byte holds the terminator, and 25 bytes is the minimum: a limit of 20 gives 25
  // bytes, a limit of 40 gives 41.
  std::int64_t bytes = std::max<std::int64_t>(25, static_cast<std::int64_t>(name_limit) + 1);
  effect->name = static_cast<char*>(parse_services().allocate_zeroed(bytes));
  return effect;
}

void free_parsed_effect(ParsedEffect* effect) {
  if (effect == nullptr) return;
  const EffectParseServices& s = parse_services();
  // Capacity, not count, tells whether a list owns a buffer.
  for (CodeList* list : {&effect->continuous, &effect->crossed, &effect->nested, &effect->nested_in})
    if (list->capacity >= 1) s.release(list->codes);
  if (effect->nested_in_values.capacity >= 1) s.release(effect->nested_in_values.values);
  s.release(effect);
}

void add_variable_to_effect(std::int32_t code, ParsedEffect* effect, int list_type) {
  CodeList& list = list_of_type(effect, list_type);
  std::int32_t position = 0;
  for (; position < list.count; ++position) {
    std::int32_t entry = list.codes[position];
    if (entry == code) {
      if (!keeps_equal_codes(code, list_type)) return;
      // Going on past equal codes puts a kept repeat after them.
      continue;
    }
    if (code_precedes(code, entry)) break;
  }
  // Growth comes after the duplicate test, so a refused code allocates nothing. Capacities run 10,
  // 20, 40 and so on.
  if (list.count + 1 > list.capacity) {
    list.capacity = list.capacity == 0 ? 10 : list.capacity * 2;
    list.codes = static_cast<std::int32_t*>(
        parse_services().reallocate(list.codes, static_cast<std::int64_t>(list.capacity) * 4));
  }
  // The ranges overlap, hence memmove. When the code goes at the end, zero bytes move.
  std::memmove(list.codes + position + 1, list.codes + position,
               static_cast<size_t>(list.count - position) * 4);
  list.codes[position] = code;
  ++list.count;
}

int compare_parsed_effects(const ParsedEffect* a, const ParsedEffect* b) {
  for (auto member : {&ParsedEffect::continuous, &ParsedEffect::crossed, &ParsedEffect::nested,
                      &ParsedEffect::nested_in}) {
    int r = compare_code_lists(a->*member, b->*member);
    if (r != 0) return r;
  }
  const ValueList& va = a->nested_in_values;
  const ValueList& vb = b->nested_in_values;
  if (va.count != vb.count) return va.count < vb.count ? -1 : 1;
  for (std::int32_t i = 0; i < va.count; ++i) {
    // memcmp promises only a sign, so the result is reduced to -1 or 1.
    int r = std::memcmp(va.values[i], vb.values[i], 16);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  if (a->kind != b->kind) return a->kind < b->kind ? -1 : 1;
  return 0;
}

bool refers_to_constructed_effect(const ParsedEffect* e) {
  for (const CodeList* list : {&e->crossed, &e->nested})
    for (std::int32_t c = 0; c < list->count; ++c)
      if (is_effect_code(list->codes[c])) return true;
  return false;
}
