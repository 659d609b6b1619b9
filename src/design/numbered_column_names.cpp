// Numbered design-column names and labels, the form a design with numbered_names set asks for
// in place of composed names: each label lists the effect and its level texts, each name is
// that label cut to 32 characters or, with keep_names, a prefix and the column's number. Runs
// in the levelization of such a design, once per BY group.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "design/column_text.h"
#include "design/pool_text.h"
#include "design/constructed_effect.h"
#include "design/design_description.h"
#include "host/host_memory.h"
#include "state/levelization_context.h"

namespace {

constexpr std::size_t kNameLimit = 32;
constexpr std::size_t kLabelLimit = 256;

using design_text::copy_to_pool;
using design_text::trimmed;

// The label of column j of effect m: its name, then the constructed-effect column labels and
// the CLASS level texts of the column's level row, each after the separator.
std::string numbered_label(const DesignDescription& d, const ModelEffect& m, std::int32_t j) {
  const std::string separator = d.label_separator != nullptr ? d.label_separator : " ";
  std::string label = m.name != nullptr ? trimmed(m.name, std::strlen(m.name)) : std::string();
  auto append = [&](const std::string& part) {
    if (part.empty()) return;
    label = cut_text(label + (label.empty() ? "" : separator) + part, static_cast<std::int32_t>(kLabelLimit));
  };
  if (m.column_levels == nullptr || m.column_row_width <= 0) return label;
  const std::int32_t* row = m.column_levels + static_cast<std::int64_t>(j) * m.column_row_width;
  for (std::int32_t p = 0; p < m.piece_count; ++p) {
    const ConstructedEffect& piece = d.pieces[m.pieces[p]];
    const std::int32_t level = row[p];
    if (piece.labels != nullptr && level >= 0 && level < piece.column_count && piece.labels[level] != nullptr) {
      const std::int32_t length = piece.label_lengths != nullptr ? piece.label_lengths[level] : 0;
      append(trimmed(piece.labels[level], static_cast<std::size_t>(std::max(length, 0))));
    }
  }
  const std::int32_t first_class = m.column_row_width - m.class_count;
  for (std::int32_t k = 0; k < m.class_count; ++k) {
    const ClassVariable& v = d.classes[m.classes[k]];
    const std::int32_t level = row[first_class + k];
    if (level >= 0 && level < v.level_count) {
      append(trimmed(v.level_texts[level], static_cast<std::size_t>(std::max(v.display_width, 0))));
    }
  }
  return label;
}

std::string numbered_name(const DesignDescription& d, const std::string& label, std::int32_t column) {
  if (!d.keep_names) return cut_text(label, static_cast<std::int32_t>(kNameLimit));
  const std::string prefix = d.name_prefix != nullptr ? d.name_prefix : "_X";
  return cut_text(prefix + std::to_string(column + 1), static_cast<std::int32_t>(kNameLimit));
}

}  // namespace

void build_column_names_labels(LevelizationContext* context, std::int32_t effect) {
  DesignDescription& d = *context->design;
  HostAllocator* pool = context->data_access->group_pool;
  const ModelEffect& m = d.effects[effect];
  for (std::int32_t j = 0; j < m.column_count; ++j) {
    const std::int32_t column = m.first_column + j;
    const std::string label = numbered_label(d, m, j);
    const std::string name = numbered_name(d, label, column);
    d.column_names[column] = copy_to_pool(pool, name);
    d.column_labels[column] = copy_to_pool(pool, label);
    d.longest_labels[0] = std::max(d.longest_labels[0], static_cast<std::int32_t>(name.size()));
    d.longest_labels[1] = std::max(d.longest_labels[1], static_cast<std::int32_t>(label.size()));
  }
}

int build_numbered_column_descriptions(LevelizationContext* context) {
  DesignDescription& d = *context->design;
  HostAllocator* pool = context->data_access->group_pool;
  const std::int32_t n = d.column_total > 0 ? d.column_total : 1;
  d.column_names = static_cast<char**>(pool_alloc(pool, static_cast<std::int32_t>(sizeof(char*) * n), kAllocTaggedZeroedNeverNull));
  d.column_labels = static_cast<char**>(pool_alloc(pool, static_cast<std::int32_t>(sizeof(char*) * n), kAllocTaggedZeroedNeverNull));
  for (std::int32_t e = 0; e < d.effect_count; ++e) build_column_names_labels(context, e);
  return 0;
}
