// The levels view (see levels_dump.h). Written for people reading a run, one line per level,
// combination and column; only formatted when the host asks for it.
#include "levelize/levels_dump.h"

#include <string_view>

#include "host/host_ops.h"
#include "levelize/level_ordering.h"
#include "parse/text_utils.h"

namespace {

// Renders a levelized design as indented text and passes it to the host on request. The formatter
// walks the CLASS variables, then the effects, then the columns, appending to one string; the
// writer asks the host first, so an unwanted view costs no formatting. Positions are stored from 0
// and printed from 1. A level position outside its variable's range shows as "?" and is not looked
// up.
std::string_view level_text(const ClassVariable& v, std::int32_t level) {
  if (level < 0 || level >= v.level_count) return "?";
  return {v.level_texts[level], static_cast<std::size_t>(trimmed_length(v.level_texts[level], v.display_width))};
}

std::string_view variable_name(const ClassVariable& v) {
  return {v.descriptor->name, static_cast<std::size_t>(v.descriptor->name_length)};
}

}  // namespace

std::string format_levels_dump(const LevelizationContext& c, int group_number) {
  const DesignDescription& d = *c.design;
  std::string out = "BY group " + std::to_string(group_number) + "\n";
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    // Without a descriptor there is no name to print, so the variable's whole block is left out.
    if (v.descriptor == nullptr) continue;
    const std::int32_t ref = ref_level_position(d, v);
    out += "  CLASS " + std::string(variable_name(v)) + ": " + std::to_string(v.level_count) + " levels, ORDER " +
           static_cast<char>(v.order_code) + (v.descending ? " DESCENDING" : "") + "\n";
    for (std::int32_t i = 0; i < v.level_count; ++i) {
      out += "    " + std::to_string(i + 1) + "  " + std::string(level_text(v, i)) + "  frequency " +
             std::to_string(v.level_frequencies[i]) + (i == ref ? "  REF" : "") + "\n";
    }
  }
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& effect = d.effects[e];
    out += "  Effect " + std::string(effect.name != nullptr ? effect.name : "") + ": " +
           std::to_string(effect.combination_count) + " combinations, " + std::to_string(effect.column_count) +
           " columns from column " + std::to_string(effect.first_column + 1) + "\n";
    // An effect without CLASS variables or without a table gets its summary line only.
    if (effect.class_count == 0 || effect.combination_table == nullptr) continue;
    for (std::int32_t r = 0; r < effect.combination_count; ++r) {
      out += "    ";
      for (std::int32_t j = 0; j < effect.class_count; ++j) {
        // The table is stored row by row, one level position per CLASS variable of the effect:
        // with class_count 2, r = 3 and j = 1 read entry 3 * 2 + 1 = 7. The index is formed in 64
        // bits so that a large table cannot overflow it.
        const std::int32_t level = effect.combination_table[static_cast<std::int64_t>(r) * effect.class_count + j];
        // effect.classes maps the effect's j-th variable to its place in the design's classes.
        out += (j > 0 ? " " : "") + std::string(level_text(d.classes[effect.classes[j]], level));
      }
      out += "\n";
    }
  }
  out += "  Columns: " + std::to_string(d.column_total) + "\n";
  if (d.column_names != nullptr) {
    for (std::int32_t j = 0; j < d.column_total; ++j) {
      // A missing name prints as empty, which keeps the column numbering complete.
      out += "    " + std::to_string(j + 1) + "  " + (d.column_names[j] != nullptr ? d.column_names[j] : "") + "\n";
    }
  }
  return out;
}

void write_levels_dump(const LevelizationContext& context, int group_number) {
  if (host_level_dump_wanted() != 1) return;  // 1: the levels view
  const std::string text = format_levels_dump(context, group_number);
  host_level_dump_write(text.data(), static_cast<std::int64_t>(text.size()));
}
