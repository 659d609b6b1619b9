// Typed level values to a design column (see typed_level_values.h): each part's values pick
// one of the part's columns, and the part columns combine into the effect's column with the
// CLASS part fastest. Texts are compared without leading and trailing blanks, case included.
#include "inference/typed_level_values.h"

#include <algorithm>
#include <string_view>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/coefficient_rows.h"
#include "host/message_names.h"

namespace {

// The view points into the caller's text, so it lasts only as long as that text does. Only the
// blank character is stripped, not tabs, and inner blanks stay: "  a b " has b = 2 and e = 4 and
// gives the three characters "a b". Null, empty and all-blank texts all give an empty view, so
// they compare equal.
std::string_view trimmed(const char* text, std::int64_t length) {
  if (text == nullptr || length <= 0) return {};
  std::string_view v(text, static_cast<std::size_t>(length));
  const std::size_t b = v.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const std::size_t e = v.find_last_not_of(' ');
  return v.substr(b, e - b + 1);
}

// Null also for k equal to the piece count, which is the CLASS part, so callers test for that part
// before they ask for a piece.
const ConstructedEffect* part_piece(const ModelEffect* effect, std::int32_t k) {
  const DesignDescription* d = effect->design;
  if (d == nullptr || d->pieces == nullptr || k < 0 || k >= effect->piece_count) return nullptr;
  return &d->pieces[effect->pieces[k]];
}

const DesignDescription* owner(const ModelEffect* effect, const DesignDescription* fallback) {
  return effect->design != nullptr ? effect->design : fallback;
}

// The formatted text of level l of CLASS variable v.
std::string_view level_text(const DesignDescription* d, std::int32_t v, std::int32_t l) {
  // A level without a text, such as a negative one, comes back empty and therefore equals a typed
  // value that is blank.
  const ClassVariable& variable = d->classes[v];
  if (variable.level_texts == nullptr || l < 0 || l >= variable.level_count) return {};
  return trimmed(variable.level_texts[l], variable.display_width);
}

// The index of the first combination whose levels all equal the values serves as the column within
// the CLASS part. Without CLASS variables there is nothing to compare and the part is its single
// column 0.
std::int32_t match_class_part(const DesignDescription* d, const ModelEffect* effect,
                              const std::vector<std::string>& values) {
  if (static_cast<std::int32_t>(values.size()) < effect->class_count) return -1;
  if (effect->class_count == 0) return 0;
  if (effect->combination_table == nullptr) return -1;
  for (std::int32_t i = 0; i < effect->combination_count; ++i) {
    // The row offset is widened before multiplying so that a large table cannot overflow 32 bits.
    const std::int32_t* row = effect->combination_table + static_cast<std::int64_t>(i) * effect->class_count;
    bool all = true;
    for (std::int32_t j = 0; j < effect->class_count && all; ++j)
      all = level_text(d, effect->classes[j], row[j]) == values[j];
    if (all) return i;
  }
  return -1;
}

std::int32_t match_label_piece(const ConstructedEffect* q, const std::vector<std::string>& values) {
  if (values.empty() || q->labels == nullptr) return -1;
  for (std::int32_t c = 0; c < q->column_count; ++c) {
    // Without a length array each label counts as blank, whatever its text.
    const std::int64_t length = q->label_lengths != nullptr ? q->label_lengths[c] : 0;
    if (trimmed(q->labels[c], length) == values[0]) return c;
  }
  return -1;
}

// The position of the one value that is not blank selects the CLASS member, and its text selects
// the level. All blank, or more than one filled in, names no column.
std::int32_t match_collection_piece(const DesignDescription* d, const ConstructedEffect* q,
                                    const std::vector<std::string>& values) {
  const std::int32_t m = std::min(static_cast<std::int32_t>(values.size()), q->class_count);
  std::int32_t at = -1;
  for (std::int32_t t = 0; t < m; ++t) {
    if (values[t].empty()) continue;
    if (at >= 0) return -1;
    at = t;
  }
  if (at < 0) return -1;
  const std::int32_t v = q->classes[at];
  // The continuous members' columns come first, then one block per CLASS member. With 2 continuous
  // members and CLASS members of 3 and 4 levels, level 1 of the second is column 2 + 3 + 1 = 6.
  std::int32_t column = q->continuous_count;
  for (std::int32_t t = 0; t < at; ++t) column += d->classes[q->classes[t]].level_count;
  for (std::int32_t l = 0; l < d->classes[v].level_count; ++l)
    if (level_text(d, v, l) == values[at]) return column + l;
  return -1;
}

std::int32_t part_columns(const ModelEffect* effect, std::int32_t k) {
  if (k == effect->piece_count) return effect->class_columns > 0 ? effect->class_columns : effect->column_count;
  const ConstructedEffect* q = part_piece(effect, k);
  return q != nullptr ? q->column_count : 0;
}

}  // namespace

std::int32_t count_part_values(const ModelEffect* effect, std::int32_t k) {
  if (k == effect->piece_count) return effect->class_count;
  const ConstructedEffect* q = part_piece(effect, k);
  if (q == nullptr) return 0;
  switch (q->kind) {
    case kMultimember:
    case kLag:
      return 1;
    case kCollection:
      return q->class_count;
    default:
      return 0;
  }
}

std::int32_t count_effect_values(const ModelEffect* effect) {
  std::int32_t n = 0;
  // The bound is inclusive because the CLASS part is numbered after the last piece.
  for (std::int32_t k = 0; k <= effect->piece_count; ++k) n += count_part_values(effect, k);
  return n;
}

std::int32_t match_typed_levels(const ModelEffect* effect, std::int32_t k, const std::vector<std::string>& values) {
  const DesignDescription* d = effect->design;
  if (k == effect->piece_count) return d != nullptr ? match_class_part(d, effect, values) : -1;
  const ConstructedEffect* q = part_piece(effect, k);
  if (q == nullptr) return -1;
  switch (q->kind) {
    case kMultimember:
    case kLag:
      return match_label_piece(q, values);
    case kCollection:
      return match_collection_piece(d, q, values);
    default:
      return -1;
  }
}

std::int32_t typed_values_to_column(std::int32_t n, const void* value_list, std::int32_t first,
                                    const DesignDescription* design, const ModelEffect* effect) {
  if (n <= 0) return 0;
  const char* name = effect_message_name(effect);
  const std::int32_t wanted = count_effect_values(effect);
  // Too few values end the look-up here, before any part is matched; too many only cut the list to
  // the wanted length.
  if (n < wanted) {
    host_issue_message(kLevelValueCatalog, msg::kTooFewLevelValues, name);
    return -1;
  }
  if (n > wanted) host_issue_message(kLevelValueCatalog, msg::kTooManyLevelValues, name);
  std::vector<std::string> copies;
  for (std::int32_t i = 0; i < std::min(n, wanted); ++i) {
    std::int32_t length = 0;
    const char* text = value_list != nullptr ? host_list_item(value_list, first + i, &length) : nullptr;
    copies.emplace_back(trimmed(text, length));
  }
  // Matching reads the design from the effect itself, so a shallow copy carries the fallback
  // design and the caller's effect stays unchanged.
  ModelEffect bound = *effect;
  bound.design = const_cast<DesignDescription*>(owner(effect, design));
  std::int32_t result = 0, taken = 0;
  for (std::int32_t k = 0; k <= effect->piece_count; ++k) {
    const std::int32_t a = count_part_values(effect, k);
    std::vector<std::string> part(copies.begin() + taken, copies.begin() + std::min<std::int32_t>(taken + a, wanted));
    taken += a;
    const std::int32_t b = match_typed_levels(&bound, k, part);
    if (b < 0) {
      result = -1;
      break;
    }
    // Earlier parts vary slowest: column 2 of a 3-column piece, then column 1 of a 4-column CLASS
    // part, give 2 and then 1 + 2 * 4 = 9.
    result = b + result * part_columns(effect, k);
  }
  if (result >= 0) return result;
  // A single value can be quoted in the message; with several, only their combination is known to
  // fail.
  if (n == 1) {
    const std::string& value = copies.empty() ? std::string() : copies[0];
    const std::string shown = value.empty() ? std::string("' '") : value;
    host_issue_message(kLevelValueCatalog, msg::kValueNotALevel, static_cast<int>(shown.size()), shown.data(), name);
  } else {
    host_issue_message(kLevelValueCatalog, msg::kNoObservedCombination, name);
  }
  return -1;
}
