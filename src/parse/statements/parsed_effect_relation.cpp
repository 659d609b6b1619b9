// The list rules on parsed effects: the continuous variables must agree counting
// multiplicities; then the sets of CLASS variables (crossed and nested alike) decide.
#include "parse/statements/parsed_effect_relation.h"

#include <cstdint>
#include <vector>

#include "design/list_relations.h"
#include "parse/effects/parsed_effect.h"

namespace {

std::vector<std::int32_t> class_codes(const ParsedEffect* e) {
  std::vector<std::int32_t> codes(e->crossed.codes, e->crossed.codes + e->crossed.count);
  codes.insert(codes.end(), e->nested.codes, e->nested.codes + e->nested.count);
  return codes;
}

}  // namespace

int parsed_effect_relation(const ParsedEffect* a, const ParsedEffect* b) {
  if (a == b) return kRelationSame;
  if (refers_to_constructed_effect(a) || refers_to_constructed_effect(b))
    return compare_parsed_effects(a, b) == 0 ? kRelationSame : kRelationUnrelated;
  constexpr int kSize = sizeof(std::int32_t);
  if (set_relation(a->continuous.codes, a->continuous.count, b->continuous.codes, b->continuous.count, kSize) !=
      kRelationSame)
    return kRelationUnrelated;
  std::vector<std::int32_t> x = class_codes(a), y = class_codes(b);
  return distinct_set_relation(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), kSize);
}
