// The message catalog: every row of the embedded catalog files (catalog, number, severity,
// text), parsed once on first use. Texts are printf-style with the host's directives.
#include <charconv>
#include <map>
#include <string_view>

#include "runtime_internal.h"

extern const std::string_view kCatalogTexts[];
extern const int kCatalogTextCount;

namespace {

std::string_view next_field(std::string_view& line) {
  std::size_t tab = line.find('\t');
  std::string_view field = line.substr(0, tab);
  line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
  return field;
}

bool parse_int(std::string_view text, int* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::map<std::pair<int, int>, CatalogEntry> load_catalog() {
  std::map<std::pair<int, int>, CatalogEntry> entries;
  for (int f = 0; f < kCatalogTextCount; ++f) {
    std::string_view text = kCatalogTexts[f];
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      CatalogEntry e;
      if (!parse_int(next_field(line), &e.message_set)) continue;
      if (!parse_int(next_field(line), &e.number)) continue;
      e.severity = std::string(next_field(line));
      e.text = std::string(line);
      entries[{e.message_set, e.number}] = e;
    }
  }
  return entries;
}

}  // namespace

const CatalogEntry* find_catalog_entry(int message_set, int number) {
  static const std::map<std::pair<int, int>, CatalogEntry> entries = load_catalog();
  auto it = entries.find({message_set, number});
  return it == entries.end() ? nullptr : &it->second;
}
