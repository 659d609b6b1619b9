// Finding the effect of a design that a parsed effect names (LSMEANS, ESTIMATE, CONTRAST,
// TEST effects), with the run of split copies that belongs to it.
#include <cstring>

#include "design/design_builder.h"
#include "design/parsed_effect.h"

namespace {

// Order counts: the same codes in another sequence do not match. Empty lists are equal without
// their pointers being read.
bool same_codes(const CodeList& a, const CodeList& b) {
  if (a.count != b.count) return false;
  return a.count == 0 || std::memcmp(a.codes, b.codes, sizeof(std::int32_t) * static_cast<std::size_t>(a.count)) == 0;
}

// An effect that keeps its parsed form is compared by code lists alone; names decide only when it
// has none.
bool effect_matches(const ModelEffect& e, const ParsedEffect* q) {
  if (e.parsed != nullptr) {
    const auto* p = static_cast<const ParsedEffect*>(e.parsed);
    return same_codes(p->continuous, q->continuous) && same_codes(p->crossed, q->crossed) &&
           same_codes(p->nested, q->nested) && p->nested_in.count == q->nested_in.count &&
           same_codes(p->nested_in, q->nested_in);
  }
  const char* name = e.parsed_name != nullptr ? e.parsed_name : e.name;
  if (name == nullptr || q->name == nullptr) return false;
  return std::strlen(name) == q->name_length && std::memcmp(name, q->name, q->name_length) == 0;
}

}  // namespace

int find_effect(const ParsedEffect* parsed, const DesignDescription* design,
                const std::int32_t* selection, std::int32_t* first, std::int32_t* run) {
  *first = -1;
  *run = 0;
  for (std::int32_t i = 0; i < design->effect_count; ++i) {
    const ModelEffect& e = design->effects[i];
    if (effect_matches(e, parsed)) {
      // A split copy can start the run only when the selection marks it. Other matching copies are
      // still counted in the run.
      if (e.split_copy == 0 || (selection != nullptr && selection[i] > 0)) {
        // A second possible start ends the search uncounted, so run covers only the matches before
        // it.
        if (*first >= 0) return 1;
        *first = i;
      }
      ++*run;
    } else if (*run > 0) {
      break;
    }
  }
  // Go by this result rather than by run, which can be positive when only unselected copies
  // matched.
  return *first >= 0 ? 1 : 0;
}
