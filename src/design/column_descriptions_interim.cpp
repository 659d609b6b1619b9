// Interim column names and labels until the design-column code provides its own: the name
// of a column is its effect's name; the label adds the column's level texts, e.g. "A*B 1 x".
// Both come from the BY group's pool, one NUL-terminated text per design column.
#include <cstring>
#include <string>

#include "host/host_memory.h"
#include "levelize/levelization_context.h"
#include "parse/text_utils.h"

namespace {

char* copy_text(HostAllocator* pool, const std::string& text) {
  auto* out = static_cast<char*>(pool_alloc(pool, static_cast<std::int32_t>(text.size() + 1), 0x3004));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

int build_column_descriptions(LevelizationContext* context) {
  DesignDescription& d = *context->design;
  HostAllocator* pool = context->data_access->group_pool;
  const std::int32_t n = d.column_total > 0 ? d.column_total : 1;
  d.column_names = static_cast<char**>(pool_alloc(pool, static_cast<std::int32_t>(sizeof(char*) * n), 0x3006));
  d.column_labels = static_cast<char**>(pool_alloc(pool, static_cast<std::int32_t>(sizeof(char*) * n), 0x3006));
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& effect = d.effects[e];
    const std::string name = effect.name != nullptr ? effect.name : "";
    for (std::int32_t j = 0; j < effect.column_count; ++j) {
      std::string label = name;
      if (effect.column_levels != nullptr && effect.class_count > 0) {
        const std::int32_t* row = effect.column_levels + static_cast<std::int64_t>(j) * effect.column_row_width;
        const std::int32_t first_class = effect.column_row_width - effect.class_count;
        for (std::int32_t k = 0; k < effect.class_count; ++k) {
          const ClassVariable& v = d.classes[effect.classes[k]];
          const std::int32_t level = row[first_class + k];
          if (level < 0 || level >= v.level_count) continue;
          label += ' ';
          label.append(v.level_texts[level], static_cast<std::size_t>(trimmed_length(v.level_texts[level], v.display_width)));
        }
      }
      const std::int32_t column = effect.first_column + j;
      d.column_names[column] = copy_text(pool, name);
      d.column_labels[column] = copy_text(pool, label);
      if (static_cast<std::int32_t>(label.size()) > d.longest_labels[0]) d.longest_labels[0] = static_cast<std::int32_t>(label.size());
    }
  }
  return 0;
}
