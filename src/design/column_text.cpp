// Text rules of design-column names and labels (see column_text.h).
#include "design/column_text.h"

#include <algorithm>
#include <cstring>

// Fits labels and names into fixed widths and rewrites numeric level texts as name characters. The
// functions keep no state: callers compose a level's label, ask how much of the variable name
// fits, append the converted text, and join the parts. An empty label drops the separator too.
std::string compose_level_label(const std::string& label, const std::string& separator,
                                const std::string& text) {
  std::int32_t w = static_cast<std::int32_t>(label.size());
  std::int32_t t = static_cast<std::int32_t>(text.size());
  const std::int32_t s = w == 0 ? 0 : static_cast<std::int32_t>(separator.size());
  if (w + s + t > 256) {
    // With a one-character separator, lengths 200 and 200 become 128 and 127, 100 and 200 become
    // 100 and 155, and 250 and 20 become 235 and 20.
    if (t > 128 - s) {
      if (w <= 128) {
        t = 256 - s - w;
      } else {
        t = 128 - s;
        w = 128;
      }
    } else if (w > 128) {
      w = 256 - s - t;
    }
  }
  return label.substr(0, static_cast<std::size_t>(w)) + separator.substr(0, static_cast<std::size_t>(s)) +
         text.substr(0, static_cast<std::size_t>(t));
}

std::int32_t name_part_length(std::int32_t m, std::int32_t format_name_length, std::int32_t name_length) {
  // With m = 32 and a format name length of 8, at most 24 characters remain; a format length of m
  // or more leaves none.
  std::int32_t n = m - std::min(m, std::max(2, format_name_length));
  if (n != 0) n = std::min(n, name_length);
  return n;
}

std::string convert_numeric_text(const std::string& text, bool validvarname_any) {
  if (validvarname_any || text.empty() || text[0] == 'E') return text;
  // One other character keeps the whole text as it is; 1E-5 becomes 1EN5.
  if (text.find_first_not_of("1234567890.-+E") != std::string::npos) return text;
  std::string out = text;
  for (char& c : out) {
    if (c == '+') c = 'P';
    else if (c == '-') c = 'N';
    else if (c == '.') c = 'D';
  }
  return out;
}

std::string cut_text(const std::string& text, std::int32_t limit) {
  return static_cast<std::int32_t>(text.size()) > limit ? text.substr(0, static_cast<std::size_t>(limit)) : text;
}

void append_label_part(std::string* label, const std::string& part, const char* separator) {
  if (part.empty()) return;
  if (!label->empty()) *label += separator;
  *label = cut_text(*label + part, 256);
}
