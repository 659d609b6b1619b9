// The step's rule on CLASS values without a level (see unknown_level_rule.h): made from the
// effects of every design once the statements are read; its arrays come from the main
// allocator and live for the step.
#include "design/unknown_level_rule.h"

#include <cassert>
#include <vector>

#include "design/design_description.h"
#include "host/host_memory.h"

namespace {

// Marks what the effects of design d read: the CLASS variables they name directly and the
// pieces they use (indexes into the fixed design's table).
void mark_effects(const DesignDescription& d, std::int32_t piece_count, std::vector<std::uint8_t>* named,
                  std::vector<std::uint8_t>* pieces_used) {
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& effect = d.effects[e];
    for (std::int32_t j = 0; j < effect.class_count; ++j) {
      const std::int32_t k = effect.classes[j];
      if (k >= 0 && k < d.class_count) (*named)[static_cast<std::size_t>(k)] = 1;
    }
    for (std::int32_t j = 0; j < effect.piece_count; ++j) {
      const std::int32_t p = effect.pieces[j];
      if (p >= 0 && p < piece_count) (*pieces_used)[static_cast<std::size_t>(p)] = 1;
    }
  }
}

}  // namespace

void build_unknown_level_rule(DesignDescription* fixed, DesignDescription* const* others, std::int32_t count) {
  if (fixed == nullptr || fixed->piece_count <= 0) return;
  const std::int32_t n = fixed->class_count;
  std::vector<std::uint8_t> named(static_cast<std::size_t>(n), 0);
  std::vector<std::uint8_t> used(static_cast<std::size_t>(fixed->piece_count), 0);
  mark_effects(*fixed, fixed->piece_count, &named, &used);
  for (std::int32_t i = 0; i < count; ++i) {
    if (others[i] == nullptr) continue;
    assert(others[i]->classes == fixed->classes);
    mark_effects(*others[i], fixed->piece_count, &named, &used);
  }

  // A CLASS value may be missing unless an effect names the variable itself or a piece in use
  // needs it: a COLLECTION piece has no value without every CLASS member, a LAG piece no
  // lagged row without its WITHIN and PERIOD levels, and a MULTIMEMBER piece without NOEFFECT
  // needs one member with a level.
  std::vector<std::uint8_t> drops = named;
  auto is_class = [n](std::int32_t k) { return k >= 0 && k < n; };
  auto need = [&](std::int32_t k) {
    if (is_class(k)) drops[static_cast<std::size_t>(k)] = 1;
  };
  std::vector<std::int32_t> ends, members;
  for (std::int32_t p = 0; p < fixed->piece_count; ++p) {
    if (!used[static_cast<std::size_t>(p)]) continue;
    const ConstructedEffect& piece = fixed->pieces[p];
    if (piece.kind == kCollection) {
      for (std::int32_t m = 0; m < piece.class_count; ++m) need(piece.classes[m]);
    } else if (piece.kind == kLag && piece.lag != nullptr) {
      for (std::int32_t m = 0; m < piece.lag->within_count; ++m) need(piece.lag->within[m]);
      need(piece.lag->period);
    } else if (piece.kind == kMultimember && !piece.noeffect) {
      const std::size_t before = members.size();
      for (std::int32_t m = 0; m < piece.class_count; ++m) {
        if (is_class(piece.classes[m])) members.push_back(piece.classes[m]);
      }
      if (members.size() > before) ends.push_back(static_cast<std::int32_t>(members.size()));
    }
  }

  auto* rule = static_cast<UnknownLevelRule*>(alloc_main_zeroed(sizeof(UnknownLevelRule)));
  rule->class_count = n;
  rule->drops = static_cast<std::uint8_t*>(alloc_main_zeroed(n > 0 ? n : 1));
  for (std::int32_t k = 0; k < n; ++k) {
    rule->drops[k] = drops[static_cast<std::size_t>(k)];
    fixed->classes[k].missing_skip = rule->drops[k] ? 0 : 1;
  }
  rule->group_count = static_cast<std::int32_t>(ends.size());
  if (!ends.empty()) {
    rule->group_ends = static_cast<std::int32_t*>(alloc_main_zeroed(static_cast<std::int64_t>(ends.size()) * 4));
    rule->members = static_cast<std::int32_t*>(alloc_main_zeroed(static_cast<std::int64_t>(members.size()) * 4));
    for (std::size_t g = 0; g < ends.size(); ++g) rule->group_ends[g] = ends[g];
    for (std::size_t m = 0; m < members.size(); ++m) rule->members[m] = members[m];
  }
  fixed->unknown_levels = rule;
  for (std::int32_t i = 0; i < count; ++i) {
    if (others[i] != nullptr) others[i]->unknown_levels = rule;
  }
}

bool misses_every_member(const UnknownLevelRule& rule, const std::int32_t* levels) {
  std::int32_t start = 0;
  for (std::int32_t g = 0; g < rule.group_count; ++g) {
    const std::int32_t end = rule.group_ends[g];
    bool any = false;
    for (std::int32_t m = start; m < end && !any; ++m) any = levels[rule.members[m]] >= 0;
    if (!any) return true;
    start = end;
  }
  return false;
}
