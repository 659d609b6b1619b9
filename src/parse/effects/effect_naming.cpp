// build_parsed_effect_name: measures each piece once, shortens the widest pieces first
// until the name fits the limit, then composes "x*A", "A(B*D)" or "Intercept". Names are
// single-byte text: one character per byte.
#include "parse/effects/effect_naming.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "parse/effects/effect_list_frame.h"
#include "parse/effects/parse_services.h"
#include "host/message_names.h"

namespace {

// Turns the codes held in an effect's lists into variable names and joins them into the effect's
// printed name. Both the full display name and the shortened stored name collect their pieces
// through effect_code_name, in the order continuous, crossed, nested, and hand them to
// join_name_pieces. That order matters, because the pieces before the `outer` count go in front of
// the parenthesis. The code needs a current frame, which supplies the length limit and the EFFECT
// names.
constexpr int kMaxPieces = 16;
constexpr char kLongName[] = "LONGNAME EFFECT";

struct NamePiece {
  const char* text;
  std::int32_t width;  // characters kept
};

// Points the effect at a new 16-byte block, which the 15 characters of the fixed name and its
// terminator fill exactly. The frame's limit is not applied to this name.
void name_long_effect(ParsedEffect* effect) {
  effect_message(msg::kEffectNameTooLong);
  effect->name = static_cast<char*>(parse_services().allocate_zeroed(16));
  std::memcpy(effect->name, kLongName, sizeof kLongName);
  effect->name_length = sizeof kLongName - 1;
}

// "x*A", "A(B*D)" or "Intercept" from the pieces, the first `outer` of them outside the
// parentheses.
std::string join_name_pieces(const std::vector<NamePiece>& pieces, std::int32_t outer, bool nested) {
  if (pieces.empty()) return "Intercept";
  std::string name;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(pieces.size()); ++i) {
    // The separator at position `outer` opens the parenthesis: with outer 1, pieces A, B, D give
    // "A", then "(B", then "*D", and the closing step makes "A(B*D)".
    if (i > 0) name += (i == outer && outer > 0) ? "(" : "*";
    if (i == 0 && outer == 0) name += "(";
    name.append(pieces[i].text, static_cast<size_t>(pieces[i].width));
  }
  if (nested) name += ")";
  return name;
}

}  // namespace

std::string effect_display_name(const ParsedEffect* effect) {
  std::vector<NamePiece> pieces;
  for (const auto& [list, list_type] : {std::pair{&effect->continuous, kListContinuous}, std::pair{&effect->crossed, kListCrossed},
                                        std::pair{&effect->nested, kListNested}}) {
    for (std::int32_t i = 0; i < list->count; ++i) {
      const char* text = nullptr;
      std::int32_t length = 0;
      // One unknown variable empties the whole result, so a message never shows a partial name.
      if (!effect_code_name(list->codes[i], list_type, &text, &length)) return std::string();
      pieces.push_back({text, length});
    }
  }
  return join_name_pieces(pieces, effect->continuous.count + effect->crossed.count, effect->nested.count > 0);
}

bool effect_code_name(std::int32_t code, int list_type, const char** name, std::int32_t* length) {
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  if (is_effect_code(code)) {
    // EFFECT names are numbered downward from the base: by the frame's rule that entry i is code
    // -i-10000000, code -10000002 gives index 2.
    std::int32_t index = kEffectCodeBase - code;
    if (frame == nullptr || index >= frame->effect_name_count) return false;
    *name = frame->effect_names[index];
    *length = static_cast<std::int32_t>(std::strlen(*name));
    return true;
  }
  const OptionSlot* list = list_type == kListContinuous ? continuous_variable_slot() : class_variable_slot();
  // Any other code is a position in the continuous or CLASS list, not a data-set variable number;
  // the list entry at that position holds the number to look up.
  if (code < 0 || code >= slot_count(list)) return false;
  std::int32_t type = 0;
  return parse_services().variable_info(context->lookup_data_set, slot_numbers(list)[code], name, length, &type);
}

void build_parsed_effect_name(ParsedEffect* effect) {
  EffectListFrame* frame = frame_of(effect_parse_context());
  const std::int32_t limit = frame->name_limit;
  int piece_count = effect_code_count(effect) + 2 * effect->nested_in.count;
  if (piece_count > kMaxPieces) {
    name_long_effect(effect);
    return;
  }

  std::vector<NamePiece> pieces;
  std::int32_t n = 0, widest = 0;
  // Measures one list at full width. It stops at the first code without a name, and the caller
  // then returns with the effect's name untouched.
  auto add_pieces = [&](const CodeList& list, int list_type) {
    for (std::int32_t i = 0; i < list.count; ++i) {
      const char* text = nullptr;
      std::int32_t length = 0;
      if (!effect_code_name(list.codes[i], list_type, &text, &length)) return false;
      pieces.push_back({text, length});
      // The extra 1 pays for one separator or parenthesis per piece: A(B*D) has three pieces and
      // three such characters.
      n += length + 1;
      widest = std::max(widest, length);
    }
    return true;
  };
  if (!add_pieces(effect->continuous, kListContinuous) || !add_pieces(effect->crossed, kListCrossed) ||
      !add_pieces(effect->nested, kListNested))
    return;
  const std::int32_t outer = effect->continuous.count + effect->crossed.count;
  // Without nesting there is no closing parenthesis, so x*A needs one character less than its
  // number of pieces.
  if (outer > 0 && effect->nested.count == 0) n -= 1;

  // Each round lowers the common ceiling by one, so a piece above it loses exactly one character
  // and n stays the true length. With limit 8, ALPHA*BETA starts at 10: ceiling 4 gives ALPH (9),
  // ceiling 3 gives ALP (8), and the result is ALP*BETA. No piece is cut below one character.
  while (n > limit && widest >= 2) {
    --widest;
    for (NamePiece& piece : pieces) {
      if (piece.width > widest) {
        piece.width = widest;
        // Stopping in mid-round keeps later pieces one character longer than earlier ones when
        // that already fits.
        if (--n <= limit) break;
      }
    }
  }
  if (n > limit) {
    name_long_effect(effect);
    return;
  }

  const std::string name = join_name_pieces(pieces, outer, effect->nested.count > 0);
  // Writes into the buffer the effect already owns, terminator included, so that buffer must exist
  // before this call.
  std::memcpy(effect->name, name.c_str(), name.size() + 1);
  effect->name_length = static_cast<std::uint32_t>(name.size());
}
