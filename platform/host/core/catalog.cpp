// The message catalog: every row of the embedded catalog files (catalog, number, the name the
// procedure gives the message when it names it, severity, text), parsed once on first use.
// Texts are printf-style with the host's directives.
#include <algorithm>
#include <charconv>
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

// A message name: k, a capital, then letters and digits (kTooLarge).
bool is_message_name(std::string_view s) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return s.size() >= 2 && s[0] == 'k' && s[1] >= 'A' && s[1] <= 'Z' && std::all_of(s.begin(), s.end(), alnum);
}

struct Catalog {
  std::vector<CatalogEntry> entries;  // sorted by (catalog, number)
  std::string texts;                  // every entry's text, each followed by a NUL
  std::vector<std::string> problems;
};

bool entry_before(const CatalogEntry& a, const CatalogEntry& b) {
  return a.message_set != b.message_set ? a.message_set < b.message_set : a.number < b.number;
}

Catalog load_catalog() {
  Catalog catalog;
  std::size_t all_text = 0;
  for (int f = 0; f < kCatalogTextCount; ++f) all_text += kCatalogTexts[f].size();
  catalog.texts.reserve(all_text);
  // Each entry with the place of its text in the block and its file and line (for the
  // message on a number defined twice).
  struct Row {
    CatalogEntry entry;
    std::size_t text_at;
    std::size_t text_length;
    int file;
    int line;
  };
  std::vector<Row> rows;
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
      auto where = [&] { return "catalog file " + std::to_string(f + 1) + " line " + std::to_string(line_number) + ": "; };
      Row r{};
      CatalogEntry& e = r.entry;
      if (!parse_int(next_field(line), &e.message_set) || !parse_int(next_field(line), &e.number)) {
        catalog.problems.push_back(where() + "catalog and number must be integers");
        continue;
      }
      e.severity = next_field(line);
      // The name the procedure gives the message, when it gives one, comes before the
      // severity.
      if (!known_severity(e.severity) && is_message_name(e.severity)) e.severity = next_field(line);
      if (!known_severity(e.severity)) {
        catalog.problems.push_back(where() + "unknown severity '" + std::string(e.severity) + "'");
        continue;
      }
      if (line.empty()) {
        catalog.problems.push_back(where() + "no text");
        continue;
      }
      r.text_at = catalog.texts.size();
      r.text_length = line.size();
      r.file = f;
      r.line = line_number;
      catalog.texts.append(line);
      catalog.texts.push_back('\0');
      rows.push_back(r);
    }
  }
  // The texts are all in the block: their views can be made.
  for (Row& r : rows) r.entry.text = std::string_view(catalog.texts.data() + r.text_at, r.text_length);
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return entry_before(a.entry, b.entry); });
  catalog.entries.reserve(rows.size());
  std::vector<const Row*> twice;
  for (const Row& r : rows) {
    if (!catalog.entries.empty() && !entry_before(catalog.entries.back(), r.entry)) {
      twice.push_back(&r);
      continue;
    }
    catalog.entries.push_back(r.entry);
  }
  // Reported in the order of the files, as they were read.
  std::sort(twice.begin(), twice.end(),
            [](const Row* a, const Row* b) { return a->file != b->file ? a->file < b->file : a->line < b->line; });
  for (const Row* r : twice) {
    catalog.problems.push_back("catalog file " + std::to_string(r->file + 1) + " line " + std::to_string(r->line) +
                               ": message " + std::to_string(r->entry.message_set) + "/" +
                               std::to_string(r->entry.number) + " is defined twice");
  }
  return catalog;
}

const Catalog& catalog() {
  static const Catalog loaded = load_catalog();
  return loaded;
}

}  // namespace

const CatalogEntry* find_catalog_entry(int message_set, int number) {
  const std::vector<CatalogEntry>& entries = catalog().entries;
  CatalogEntry key;
  key.message_set = message_set;
  key.number = number;
  auto it = std::lower_bound(entries.begin(), entries.end(), key, entry_before);
  return it == entries.end() || entry_before(key, *it) ? nullptr : &*it;
}

std::vector<std::string> host_catalog_problems() { return catalog().problems; }
