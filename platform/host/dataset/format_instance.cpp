// The two format routines of an instance: numbers under the variable's numeric format,
// character values under $w.; both fill exactly `width` bytes (capped by the capacity).

#include "dataset/format_instance.h"

#include <cstring>

namespace qor::host::dataset {

namespace {

// Gives the holder of a format instance two routines to call through pointers, one for numbers and
// one for text. Each instance owns a HostFormat, a copy of the column's rule, type and width, so
// it does not depend on the column after creation.
struct HostFormat {
  FormatRule rule;
  ColumnType type;
  int own_width;
};

// Cuts the text at the capacity and adds no terminator, so the caller must use the returned count:
// 12 bytes into a capacity of 8 return 8.
std::int32_t copy_out(const std::string& text, char* out, std::int32_t capacity) {
  if (out == nullptr || capacity < 1) return 0;
  const auto n = std::min(text.size(), static_cast<std::size_t>(capacity));
  std::memcpy(out, text.data(), n);
  return static_cast<std::int32_t>(n);
}

std::int32_t format_number_routine(FormatInstance* instance, double value, std::int32_t width, char* out,
                                   std::int32_t capacity) {
  if (instance == nullptr || width < 1) return 0;
  const auto* f = static_cast<const HostFormat*>(instance->host_format);
  const int used = std::min(width, f->own_width);
  std::string text = format_numeric(value, f->rule, used);
  // With an own width of 8, a width of 12 puts 4 blanks before the text, while a width of 5
  // formats the value at 5.
  if (width > used) text.insert(0, static_cast<std::size_t>(width - used), ' ');
  return copy_out(text, out, capacity);
}

std::int32_t format_text_routine(FormatInstance* instance, const char* value, std::int32_t length,
                                 std::int32_t width, char* out, std::int32_t capacity) {
  if (instance == nullptr || width < 1 || length < 0 || (length > 0 && value == nullptr)) return 0;
  const auto* f = static_cast<const HostFormat*>(instance->host_format);
  const std::string_view text(value, static_cast<std::size_t>(length));
  // The format's width applies first: `ABCDEF` with an own width of 3 and a width of 5 gives `ABC`
  // and two blanks.
  return copy_out(format_character(format_character(text, f->own_width), width), out, capacity);
}

}  // namespace

// The caller owns the result and must end it with release_format_instance, which also frees the
// HostFormat.
FormatInstance* create_format_instance(const Column& column) {
  auto* f = new HostFormat{column.format, column.type, column.display_width()};
  auto* instance = new FormatInstance{};
  instance->format_number = format_number_routine;
  instance->format_text = format_text_routine;
  instance->format_width = f->own_width;
  instance->type = static_cast<std::int32_t>(column.type);
  instance->host_format = f;
  return instance;
}

void release_format_instance(FormatInstance* instance) {
  if (instance == nullptr) return;
  delete static_cast<HostFormat*>(instance->host_format);
  delete instance;
}

}  // namespace qor::host::dataset
