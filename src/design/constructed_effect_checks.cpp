// The LS-means check of a design's constructed effects, effect by effect in design order; it
// stops at the first effect that breaks a rule, so at most one message is issued.
#include "design/constructed_effect_checks.h"

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/message_names.h"

namespace {

// The caller tests only `number`, so `catalog` carries no meaning while `number` is 0.
struct Violation {
  std::int32_t catalog;
  std::int32_t number;  // 0: none
};

Violation check_effect(const DesignDescription& design, const ModelEffect& effect) {
  if (effect.piece_count == 0) return {0, 0};
  if (effect.piece_count > 1) {
    // Every piece is looked up through its index into the design's piece array. Kinds 3, 4, 3
    // pass, while 3, 1 stops at i = 1 with the mixed-kinds message.
    for (std::int32_t i = 0; i < effect.piece_count; ++i) {
      const std::int32_t kind = design.pieces[effect.pieces[i]].kind;
      if (kind != kSpline && kind != kPolynomial) return {kConstructedCatalog, msg::kMixedPieceKinds};
    }
    return {0, 0};
  }
  const ConstructedEffect& piece = design.pieces[effect.pieces[0]];
  // Variables crossed with the piece count here, not the piece's own members, which its record
  // holds.
  const bool with_variables = effect.class_count > 0 || effect.continuous_count > 0;
  switch (piece.kind) {
    case kMultimember:
      return piece.noeffect != 0 && with_variables ? Violation{kConstructedCatalog, msg::kNoeffectWithVariables}
                                                   : Violation{0, 0};
    case kLag:
      return with_variables ? Violation{kConstructedCatalog, msg::kLagWithVariables} : Violation{0, 0};
    case kCollection:
    case kSpline:
    case kPolynomial:
      return {0, 0};
    // Kind 0, which zeroed piece records keep, lands here too, as does any number outside 1 to 5.
    default:
      return {kEffectCatalog, msg::kUnknownPieceKind};
  }
}

}  // namespace

int check_constructed_effects(const DesignDescription* design, int quiet, int skip) {
  if (skip != 0 || design == nullptr) return 0;
  for (std::int32_t e = 0; e < design->effect_count; ++e) {
    const Violation v = check_effect(*design, design->effects[e]);
    if (v.number == 0) continue;
    // `quiet` drops only the message; the result is still 1, so callers can probe without output.
    if (quiet == 0) host_issue_message(v.catalog, v.number);
    return 1;
  }
  return 0;
}
