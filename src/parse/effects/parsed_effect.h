// The parser's operations on a ParsedEffect (design/parsed_effect.h): creation, code
// insertion, ordering and release.
#pragma once

#include <cstdint>

#include "design/parsed_effect.h"

// List types of add_variable_to_effect.
enum EffectListType : int {
  kListContinuous = 1,
  kListCrossed = 2,
  kListNested = 3,
  kListNegative = 5,
  kListEffectName = 6,
};

// True when a crossed or nested code of the effect refers to an EFFECT statement.
bool refers_to_constructed_effect(const ParsedEffect* e);

ParsedEffect* alloc_parsed_effect();
// A new effect with a zero-filled name buffer for a name of up to `name_limit` characters.
ParsedEffect* alloc_named_parsed_effect(std::int32_t name_limit);
// Frees the code lists and the record (not the name buffer); null is ignored.
void free_parsed_effect(ParsedEffect* effect);
// Inserts a code into the list of `list_type`, keeping the list's order.
void add_variable_to_effect(std::int32_t code, ParsedEffect* effect, int list_type);
// -1, 0 or 1: counts and codes of each list in turn, then values, then the kind.
int compare_parsed_effects(const ParsedEffect* a, const ParsedEffect* b);
