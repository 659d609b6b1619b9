// Same-effect test on the sorted variable codes of two parsed effects.
#include "parse/statements/parsed_effect_relation.h"

#include "parse/effects/parsed_effect.h"

int parsed_effect_relation(const ParsedEffect* a, const ParsedEffect* b) {
  return compare_parsed_effects(a, b) == 0 ? 0 : 999;
}
