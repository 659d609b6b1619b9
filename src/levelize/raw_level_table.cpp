// Numbering the stored values of the threaded level pass through text-to-index tables of the
// host's table extension (see raw_level_table.h). Runs once per threaded combination pass.
#include "levelize/raw_level_table.h"

#include <vector>

#include "levelize/levelization.h"
#include "parse/text_utils.h"
#include "qor/abi/level_extensions.h"

namespace {

// Fills a table with every level text of `v` and its index; null when it cannot be made.
HostAssociativeArray* make_level_index(HostTableExtension* tables, const ClassVariable& v) {
  if (tables == nullptr || v.display_width < 1) return nullptr;
  HostAssociativeArray* index = tables->create_table(tables, v.display_width);
  if (index == nullptr) return nullptr;
  for (std::int32_t i = 0; i < v.level_count; ++i) {
    if (index->put(index, v.level_texts[i], i) != 0) {
      index->destroy(index);
      return nullptr;
    }
  }
  return index;
}

}  // namespace

bool number_raw_levels(LevelizationContext* context, RawLevelTable* table, HostTableExtension* tables) {
  const DesignDescription& d = *context->design;
  const std::size_t n = table->number_texts.size();
  table->number_levels.assign(n, {});
  table->character_levels.assign(n, {});
  std::vector<char> text;
  for (std::size_t k = 0; k < n && k < static_cast<std::size_t>(d.class_count); ++k) {
    const ClassVariable& v = d.classes[k];
    if (table->number_texts[k].empty() && table->character_texts[k].empty()) continue;
    HostAssociativeArray* index = nullptr;
    if (v.level_count > 0) {
      index = make_level_index(tables, v);
      if (index == nullptr) return false;
    }
    const std::int32_t w = v.display_width;
    auto level_of = [&](const std::string& formatted) -> std::int32_t {
      if (index == nullptr) return -1;
      text.assign(formatted.begin(), formatted.end());
      text.resize(static_cast<std::size_t>(w), ' ');
      // The level texts are left-justified unless the variable keeps its position.
      if (!v.keep_position && text[0] == ' ') justify_text(text.data(), w, 'L', nullptr, nullptr);
      std::int64_t level = -1;
      return index->get(index, text.data(), &level) == 1 ? static_cast<std::int32_t>(level) : -1;
    };
    for (const auto& [bits, formatted] : table->number_texts[k]) table->number_levels[k][bits] = level_of(formatted);
    for (const auto& [bytes, formatted] : table->character_texts[k]) {
      table->character_levels[k][bytes] = level_of(formatted);
    }
    if (index != nullptr) index->destroy(index);
  }
  table->number_texts.clear();
  table->character_texts.clear();
  return true;
}
