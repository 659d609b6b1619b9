// ParsedEffect: one effect of an effect list as four sorted lists of variable codes with a
// kind, a status and a name. The statement parser makes them; the design builder turns them
// into model effects. Codes >= 0 are positions in the procedure statement's continuous
// (slot 1) or CLASS (slot 2) list; codes of -10000000 and below name EFFECT statements.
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

// True for a code that names an EFFECT statement.
inline bool is_effect_code(std::int32_t code) { return code <= kEffectCodeBase; }

// Continuous, crossed and nested codes together.
inline std::int32_t effect_code_count(const ParsedEffect* e) {
  return e->continuous.count + e->crossed.count + e->nested.count;
}
