// The message catalog: every row of the embedded catalog files (catalog, number, severity,
// text), parsed once on first use. Texts are printf-style with the host's directives.
#include <charconv>
#include <map>
#include <string_view>
#include <vector>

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

bool known_severity(std::string_view s) {
  return s == "NOTE" || s == "WARNING" || s == "ERROR" || s == "TEXT" || s == "PROGRESS";
}

struct Catalog {
  std::map<std::pair<int, int>, CatalogEntry> entries;
  std::vector<std::string> problems;
};

Catalog load_catalog() {
  Catalog catalog;
  for (int f = 0; f < kCatalogTextCount; ++f) {
    std::string_view text = kCatalogTexts[f];
    int line_number = 0;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      ++line_number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      std::string where = "catalog file " + std::to_string(f + 1) + " line " + std::to_string(line_number) + ": ";
      CatalogEntry e;
      if (!parse_int(next_field(line), &e.message_set) || !parse_int(next_field(line), &e.number)) {
        catalog.problems.push_back(where + "catalog and number must be integers");
        continue;
      }
      e.severity = std::string(next_field(line));
      e.text = std::string(line);
      if (!known_severity(e.severity)) {
        catalog.problems.push_back(where + "unknown severity '" + e.severity + "'");
        continue;
      }
      if (e.text.empty()) {
        catalog.problems.push_back(where + "no text");
        continue;
      }
      if (!catalog.entries.emplace(std::make_pair(e.message_set, e.number), e).second) {
        catalog.problems.push_back(where + "message " + std::to_string(e.message_set) + "/" +
                                   std::to_string(e.number) + " is defined twice");
      }
    }
  }
  return catalog;
}

const Catalog& catalog() {
  static const Catalog loaded = load_catalog();
  return loaded;
}

}  // namespace

const CatalogEntry* find_catalog_entry(int message_set, int number) {
  auto it = catalog().entries.find({message_set, number});
  return it == catalog().entries.end() ? nullptr : &it->second;
}

std::vector<std::string> host_catalog_problems() { return catalog().problems; }
