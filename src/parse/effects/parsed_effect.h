// ParsedEffect: one effect of an effect list as four sorted lists of variable codes with a
// kind, a status and a name; creation, code insertion, ordering and release. Codes >= 0 are
// positions in the procedure statement's continuous (slot 1) or CLASS (slot 2) list; codes
// of -10000000 and below name EFFECT statements.
#pragma once

#include <cstdint>

inline constexpr std::int32_t kEffectCodeBase = -10000000;

struct CodeList {
  std::int32_t count;
  std::int32_t capacity;
  std::int32_t* codes;
};

struct ValueList {
  std::int32_t count;
  std::int32_t capacity;
  char (*values)[16];
};

struct ParsedEffect {
  ParsedEffect* next;
  CodeList continuous;
  CodeList crossed;
  CodeList nested;
  CodeList nested_in;
  ValueList nested_in_values;
  std::int32_t status;  // -1: a product to discard; else the last nesting variable's position
  std::int32_t kind;    // 0 for every effect of this procedure
  char* name;
  std::uint32_t name_length;
};

// List types of add_variable_to_effect.
enum EffectListType : int {
  kListContinuous = 1,
  kListCrossed = 2,
  kListNested = 3,
  kListNegative = 5,
  kListEffectName = 6,
};

inline bool is_effect_code(std::int32_t code) { return code <= kEffectCodeBase; }

struct ParsedEffect;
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
// Continuous, crossed and nested codes together.
inline std::int32_t effect_code_count(const ParsedEffect* e) {
  return e->continuous.count + e->crossed.count + e->nested.count;
}
