// Numbering the stored values of the threaded level pass (see raw_level_table.h).
#include "levelize/raw_level_table.h"

#include <vector>

#include "levelize/level_ordering.h"
#include "levelize/levelization.h"

void number_raw_levels(LevelizationContext* context, RawLevelTable* table) {
  const DesignDescription& d = *context->design;
  const std::size_t n = table->number_texts.size();
  table->number_levels.assign(n, {});
  table->character_levels.assign(n, {});
  std::vector<char> text;
  auto level_of = [&](const ClassVariable& v, const std::string& formatted) {
    // find_level_index justifies the text in place: it works on a copy.
    text.assign(formatted.begin(), formatted.end());
    text.resize(static_cast<std::size_t>(v.display_width), ' ');
    return v.level_count > 0 ? find_level_index(context, &v, text.data()) : -1;
  };
  for (std::size_t k = 0; k < n && k < static_cast<std::size_t>(d.class_count); ++k) {
    const ClassVariable& v = d.classes[k];
    for (const auto& [bits, formatted] : table->number_texts[k]) table->number_levels[k][bits] = level_of(v, formatted);
    for (const auto& [bytes, formatted] : table->character_texts[k]) {
      table->character_levels[k][bytes] = level_of(v, formatted);
    }
  }
  table->number_texts.clear();
  table->character_texts.clear();
}
