// Design-column names and labels. A CLASS level's label is the variable's label (or name), a
// blank and the level text, within 256 characters; its name part is the variable's name cut
// to leave room for the level text, which becomes a valid name under VALIDVARNAME=STANDARD
// (-1.5 gives N1D5). A column joins its level parts, then its continuous variables.
#include <algorithm>
#include <cstring>
#include <string>

#include "design/column_text.h"
#include "design/pool_text.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "design/design_description.h"
#include "state/levelization_context.h"
#include "qor/abi/dataset.h"

namespace {


using design_text::copy_to_pool;
using design_text::trimmed;

// Gives each design column a name and a label and stores both in the BY group's pool. The entry
// point reads the name limit and the naming option once, then walks the effects' columns, so their
// column ranges and level rows must be set beforehand. For a column, the parts of constructed
// pieces come first, then those of CLASS levels, then the continuous variables, each cut to the
// space left. The finished name is normalized before it is copied and measured. An option that
// can't be read counts as not ANY.
bool validvarname_any() {
  char value[8] = {};
  char* buffer = value;
  std::int32_t length = 8;
  if (host_get_char_option("VALIDVARNAME", 12, 0, 0, 0, &buffer, &length, 0, nullptr) != 0) return false;
  return length >= 3 && (value[0] | 0x20) == 'a' && (value[1] | 0x20) == 'n' && (value[2] | 0x20) == 'y';
}

// Name and label parts of one CLASS level.
struct LevelParts {
  // Held to the maximum name length, whereas the label may reach 256 characters.
  std::string name;
  std::string label;
};

// m is the maximum name length. A level outside the variable's range, such as -1, gives an empty
// text rather than an out-of-range read. The descriptor must not be null.
LevelParts class_level_parts(const ClassVariable& v, std::int32_t level, std::int32_t m, bool any) {
  const VariableDescriptor& d = *v.descriptor;
  const std::string name = trimmed(d.name, static_cast<std::size_t>(std::min(d.name_length, 32)));
  std::string label = d.label != nullptr && d.label_width > 0 ? trimmed(d.label, static_cast<std::size_t>(d.label_width)) : "";
  if (label.empty()) label = name;
  const std::string text = level >= 0 && level < v.level_count
                               ? trimmed(v.level_texts[level], static_cast<std::size_t>(v.display_width))
                               : std::string();
  LevelParts parts;
  parts.label = compose_level_label(label, " ", text);
  const std::int32_t n = name_part_length(m, d.format_name_length, static_cast<std::int32_t>(name.size()));
  // Only the name is held to 32 characters of level text; the label has already taken the text at
  // full length.
  const std::string short_text = text.substr(0, std::min<std::size_t>(text.size(), 32));
  // With m = 32, a format name length of 8 and the variable Temperature, up to 24 characters are
  // open to the variable name, so all 11 stay and level -1.5 gives TemperatureN1D5.
  parts.name = name.substr(0, static_cast<std::size_t>(n)) + convert_numeric_text(short_text, any);
  // A level text longer than the room reserved for it loses its end here, not the variable's name.
  if (static_cast<std::int32_t>(parts.name.size()) > m) parts.name.resize(static_cast<std::size_t>(m));
  return parts;
}

// Name and label parts of column k of a constructed piece: the piece's name (cut like a
// variable's) followed by the column's label.
LevelParts piece_column_parts(const ConstructedEffect& p, std::int32_t k, std::int32_t m, bool any) {
  const std::string name = p.name != nullptr ? trimmed(p.name, static_cast<std::size_t>(p.name_length)) : "";
  std::string text;
  // A column without a label of its own still gets the piece's name.
  if (p.labels != nullptr && p.label_lengths != nullptr && k >= 0 && k < p.column_count && p.labels[k] != nullptr) {
    text = trimmed(p.labels[k], static_cast<std::size_t>(p.label_lengths[k]));
  }
  LevelParts parts;
  parts.label = compose_level_label(name, " ", text);
  // A piece has no format name, so just the minimum of 2 characters is kept free for the column's
  // text.
  const std::int32_t n = name_part_length(m, 0, static_cast<std::int32_t>(name.size()));
  parts.name = name.substr(0, static_cast<std::size_t>(n)) + convert_numeric_text(text.substr(0, 32), any);
  if (static_cast<std::int32_t>(parts.name.size()) > m) parts.name.resize(static_cast<std::size_t>(m));
  return parts;
}

std::string continuous_name(const ContinuousVariable& v) {
  return trimmed(v.descriptor->name, static_cast<std::size_t>(std::min(v.descriptor->name_length, 32)));
}

// Empty when the variable has no label; column_parts decides whether the name takes its place.
std::string continuous_label(const ContinuousVariable& v) {
  const VariableDescriptor& d = *v.descriptor;
  return d.label != nullptr && d.label_width > 0 ? trimmed(d.label, static_cast<std::size_t>(d.label_width)) : "";
}

// Name and label of column j of effect m.
LevelParts column_parts(const DesignDescription& d, const ModelEffect& m, std::int32_t j,
                        std::int32_t max_name, bool any) {
  const char* separator = " * ";
  std::string level_name, level_label;
  if (m.piece_count > 0 && m.column_levels != nullptr) {
    // One row of column_levels describes one column: the pieces' own column numbers stand at its
    // front and the CLASS levels at its end.
    const std::int32_t* row = m.column_levels + static_cast<std::int64_t>(j) * m.column_row_width;
    for (std::int32_t k = 0; k < m.piece_count; ++k) {
      const LevelParts p = piece_column_parts(d.pieces[m.pieces[k]], row[k], max_name, any);
      level_name = cut_text(level_name + p.name, max_name);
      append_label_part(&level_label, p.label, separator);
    }
  }
  if (m.class_count > 0 && m.column_levels != nullptr) {
    const std::int32_t* row = m.column_levels + static_cast<std::int64_t>(j) * m.column_row_width;
    // Counting back from the end of the row finds the levels whatever precedes them. A row of
    // width 3 with 2 CLASS variables has its first level at index 1.
    const std::int32_t first_class = m.column_row_width - m.class_count;
    for (std::int32_t k = 0; k < m.class_count; ++k) {
      const LevelParts p = class_level_parts(d.classes[m.classes[k]], row[first_class + k], max_name, any);
      level_name = cut_text(level_name + p.name, max_name);
      append_label_part(&level_label, p.label, separator);
    }
  }
  const bool has_levels = m.class_count > 0 || m.piece_count > 0;
  std::string cont_name, cont_label;
  const std::int32_t count = m.continuous_count;
  for (std::int32_t k = 0; k < count; ++k) {
    const ContinuousVariable& v = d.continuous[m.continuous[k]];
    const std::string name = continuous_name(v);
    // One character is held back for each continuous variable still to come. With a limit of 32, a
    // level part of 10 and three variables, the first may take 32 - 2 - 10 = 20 characters; if it
    // does, the other two get 1 each.
    const std::int32_t room = max_name - (count - 1 - k) - static_cast<std::int32_t>(level_name.size()) -
                              static_cast<std::int32_t>(cont_name.size());
    // A variable without room is left out of the name, but its label is still added below.
    if (room > 0) cont_name = cut_text(cont_name + trimmed(name.c_str(), static_cast<std::size_t>(room)), max_name);
    std::string label = continuous_label(v);
    // A single continuous variable without levels keeps an empty label; in a product the name has
    // to stand in, or that factor would vanish from the label.
    if (label.empty() && (count >= 2 || has_levels)) label = name;
    append_label_part(&cont_label, label, separator);
  }
  LevelParts out;
  out.name = cut_text(level_name + cont_name, max_name);
  out.label = level_label;
  if (!out.label.empty() && !cont_label.empty()) out.label += separator;
  out.label = cut_text(out.label + cont_label, 256);
  return out;
}

}  // namespace

int build_column_descriptions(LevelizationContext* context) {
  DesignDescription& d = *context->design;
  HostAllocator* pool = context->data_access->group_pool;
  // At least one entry is allocated, so a design without columns still gets valid arrays.
  const std::int32_t n = d.column_total > 0 ? d.column_total : 1;
  d.column_names = static_cast<char**>(pool_alloc(pool, static_cast<std::int32_t>(sizeof(char*) * n), kAllocTaggedZeroedNeverNull));
  d.column_labels = static_cast<char**>(pool_alloc(pool, static_cast<std::int32_t>(sizeof(char*) * n), kAllocTaggedZeroedNeverNull));
  const std::int32_t max_name = host_max_name_length() > 0 ? host_max_name_length() : 32;
  const bool any = validvarname_any();
  const bool intercept = (d.flags & kDesignNoIntercept) == 0;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& m = d.effects[e];
    for (std::int32_t j = 0; j < m.column_count; ++j) {
      const std::int32_t column = m.first_column + j;
      // The test is on the design-wide column number, so just the first column of a model with an
      // intercept is named this way.
      LevelParts p = intercept && column == 0 ? LevelParts{"Intercept", "Intercept"}
                                              : column_parts(d, m, j, max_name, any);
      // Works in place on the text with its length unchanged, so it must come before the copy to
      // the pool.
      if (!p.name.empty()) host_normalize_name(0, p.name.data(), static_cast<std::int64_t>(p.name.size()));
      d.column_names[column] = copy_to_pool(pool, p.name);
      d.column_labels[column] = copy_to_pool(pool, p.label);
      // Entry 0 tracks names and entry 1 labels. Both only grow here, so values left from before
      // still count.
      d.longest_labels[0] = std::max(d.longest_labels[0], static_cast<std::int32_t>(p.name.size()));
      d.longest_labels[1] = std::max(d.longest_labels[1], static_cast<std::int32_t>(p.label.size()));
    }
  }
  return 0;
}
