// Decodes the compiled grammar tables: T9-T11 into a keyword map, T4/T5 lookups with the
// per-state default reduction in column 0, T1-T3 productions, T6-T8 actions and the
// error-repair costs and cheapest strings of T12-T15.
#include "qor/host/parser/grammar_view.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

namespace qor::host {
namespace {

template <typename T>
const T* table(const qor::abi::GrammarDescriptor& d, int which) {
  return static_cast<const T*>(d.tables[which]);
}

}  // namespace

using namespace qor::abi;

// What a view decodes from the tables, and what it was decoded from: the descriptor's table
// addresses and counts, and a copy of the keyword texts (the keyword index views the copy).
struct GrammarView::Decoded {
  std::array<const void*, 15> tables{};
  int parse_table_entries = 0;
  int terminal_count = 0;
  int first_nonterminal = 0;
  std::int64_t token_class_count = 0;
  std::string keyword_text;  // T9 up to its last keyword read
  // Keyword texts (upper case, without a closing "$") and their symbols, sorted by text; of
  // one text, the first keyword of the table comes first.
  std::vector<std::pair<std::string_view, int>> keyword_of;
  std::vector<int> pops;
  int nonterminal_count = 0;
};

namespace {

// The bytes of T9 that hold the keywords a view reads.
std::size_t keyword_text_size(const GrammarDescriptor& d) {
  const uint8_t* t9 = table<uint8_t>(d, kT9KeywordText);
  const uint16_t* t10 = table<uint16_t>(d, kT10KeywordOffset);
  std::size_t end = 0;
  for (int k = static_cast<int>(d.token_class_count); k < d.terminal_count - 1; ++k) {
    end = std::max(end, static_cast<std::size_t>(t10[k]) + 1 + t9[t10[k]]);
  }
  return end;
}

// Decoded grammars kept for the process; a few at most (tests may build more than one).
constexpr std::size_t kKeptGrammars = 4;

// States production p pops: the non-negative entries of its right-hand side in T1.
int pops_of(const GrammarDescriptor& d, int production) {
  const int16_t* t1 = table<int16_t>(d, kT1Productions);
  const uint16_t* t2 = table<uint16_t>(d, kT2ProductionStart);
  const int n = t1[t2[production]];
  int pops = 0;
  for (int i = 1; i <= n; ++i)
    if (t1[t2[production] + i] >= 0) ++pops;
  return pops;
}

}  // namespace

std::shared_ptr<const GrammarView::Decoded> GrammarView::decode_tables(const GrammarDescriptor& d) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const Decoded>> kept;
  const std::size_t text_size = keyword_text_size(d);
  auto decoded_from = [&](const Decoded& g) {
    return std::equal(g.tables.begin(), g.tables.end(), d.tables) && g.parse_table_entries == d.parse_table_entries &&
           g.terminal_count == d.terminal_count && g.first_nonterminal == d.first_nonterminal &&
           g.token_class_count == d.token_class_count && g.keyword_text.size() == text_size &&
           std::memcmp(g.keyword_text.data(), d.tables[kT9KeywordText], text_size) == 0;
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& g : kept)
      if (decoded_from(*g)) return g;
  }
  auto g = std::make_shared<Decoded>();
  std::copy(d.tables, d.tables + 15, g->tables.begin());
  g->parse_table_entries = d.parse_table_entries;
  g->terminal_count = d.terminal_count;
  g->first_nonterminal = d.first_nonterminal;
  g->token_class_count = d.token_class_count;
  g->keyword_text.assign(table<char>(d, kT9KeywordText), text_size);
  const char* t9 = g->keyword_text.data();
  const uint16_t* t10 = table<uint16_t>(d, kT10KeywordOffset);
  const uint16_t* t11 = table<uint16_t>(d, kT11KeywordSymbol);
  const int last = d.terminal_count - 1;  // the end marker is never typed
  g->keyword_of.reserve(static_cast<std::size_t>(last > 0 ? last : 0));
  for (int k = static_cast<int>(d.token_class_count); k < last; ++k) {
    const char* entry = t9 + t10[k];
    std::string_view text(entry + 1, static_cast<uint8_t>(entry[0]));
    if (!std::isalpha(static_cast<unsigned char>(text[0])) && text[0] != '_') continue;
    if (text.size() > 1 && text.back() == '$') text.remove_suffix(1);
    g->keyword_of.emplace_back(text, t11[k]);
  }
  std::stable_sort(g->keyword_of.begin(), g->keyword_of.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The descriptor holds no count of productions or nonterminals: every production but the
  // start is reduced in some state, and every nonterminal is the left side of a production.
  const int16_t* t4 = table<int16_t>(d, kT4ParseTable);
  const int half = d.parse_table_entries / 2;
  int productions = 1;
  for (int i = 0; i < half; ++i)
    if (t4[i] < 0 && -t4[i] > productions) productions = -t4[i];
  const uint16_t* t3 = table<uint16_t>(d, kT3ProductionLhs);
  for (int p = 0; p < productions; ++p)
    if (t3[p] + 1 > g->nonterminal_count) g->nonterminal_count = t3[p] + 1;
  // Pop counts are read at every reduction, error-repair trials included: decoded once.
  g->pops.resize(static_cast<std::size_t>(productions));
  for (int p = 0; p < productions; ++p) g->pops[static_cast<std::size_t>(p)] = pops_of(d, p);
  std::lock_guard<std::mutex> lock(mutex);
  if (kept.size() == kKeptGrammars) kept.erase(kept.begin());
  kept.push_back(g);
  return g;
}

GrammarView::GrammarView(const GrammarDescriptor& d)
    : d_(d),
      terminal_count_(d.terminal_count),
      first_nonterminal_(d.first_nonterminal),
      half_(d.parse_table_entries / 2),
      packed_(table<int16_t>(d, kT4ParseTable)),
      base_(table<int16_t>(d, kT5StateBase)),
      production_lhs_(table<uint16_t>(d, kT3ProductionLhs)),
      decoded_(decode_tables(d)),
      nonterminal_count_(decoded_->nonterminal_count),
      pops_(decoded_->pops.data()),
      pop_total_(decoded_->pops.size()) {}

int GrammarView::keyword_symbol(std::string_view word) const {
  std::string up(word);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto& keywords = decoded_->keyword_of;
  auto it = std::lower_bound(keywords.begin(), keywords.end(), std::string_view(up),
                             [](const auto& entry, std::string_view w) { return entry.first < w; });
  return it == keywords.end() || it->first != up ? 0 : it->second;
}

std::string_view GrammarView::terminal_text(int symbol) const {
  const uint8_t* entry = table<uint8_t>(d_, kT9KeywordText) + table<uint16_t>(d_, kT10KeywordOffset)[symbol - 1];
  return {reinterpret_cast<const char*>(entry + 1), entry[0]};
}

std::string GrammarView::display_name(int symbol) const {
  switch (symbol) {
    case kTokEndStatement: return "\";\"";
    case kTokName: return "a name";
    case kTokQuoted: return "a quoted string";
    case kTokInteger: return "an integer";
    case kTokNumber: return "a number";
    case kTokCompound: return "a compound name";
    case kTokFormat: return "a format name";
    case kTokDate: return "a date constant";
    case kTokTime: return "a time constant";
    case kTokDateTime: return "a datetime constant";
    case kTokMissing: return "a missing value";
    case kTokNameLiteral: return "a name literal";
    default: break;
  }
  if (!offered(symbol)) return "";
  std::string_view text = terminal_text(symbol);
  if (!std::isalpha(static_cast<unsigned char>(text[0])) && text[0] != '_')
    return "\"" + std::string(text) + "\"";
  return std::string(text);
}

bool GrammarView::offered(int symbol) const {
  if (symbol >= kTokEndStatement && symbol <= kTokNameLiteral) return true;  // the named classes
  if (symbol < kTokenClassCount + 1 || symbol == terminal_count_) return false;
  std::string_view text = terminal_text(symbol);
  return !text.empty() && !(text.size() > 1 && text.back() == '$');  // "$": accepted, never offered
}

int GrammarView::count_pops(int production) const { return pops_of(d_, production); }

SemanticAction GrammarView::semantic_action(int action) const {
  const int16_t* t7 = table<int16_t>(d_, kT7ActionArgs);
  const int16_t* t8 = table<int16_t>(d_, kT8ArgGroups);
  SemanticAction act;
  act.kind = table<uint16_t>(d_, kT6ActionKind)[action];
  if (t7[action] >= 0) act.args.assign(t8 + t7[action] + 1, t8 + t7[action] + 1 + t8[t7[action]]);
  return act;
}

int GrammarView::delete_cost(int symbol) const {
  if (symbol < 1 || symbol > terminal_count_) return impossible_cost();
  return table<uint8_t>(d_, kT12DeleteCost)[symbol - 1];
}

int GrammarView::insert_cost(int symbol) const {
  if (symbol < 1 || symbol >= first_nonterminal_ + nonterminal_count()) return impossible_cost();
  return table<uint8_t>(d_, kT13InsertCost)[symbol - 1];
}

std::span<const uint16_t> GrammarView::cheapest_string(int nonterminal) const {
  if (nonterminal < 0 || nonterminal >= nonterminal_count()) return {};
  const uint16_t* t15 = table<uint16_t>(d_, kT15CheapestStrings);
  const uint16_t at = table<uint16_t>(d_, kT14CheapestIndex)[nonterminal];
  return {t15 + at + 1, t15[at]};
}

std::vector<int> GrammarView::production_actions(int production) const {
  const int16_t* t1 = table<int16_t>(d_, kT1Productions);
  const uint16_t* t2 = table<uint16_t>(d_, kT2ProductionStart);
  int n = t1[t2[production]];
  std::vector<int> out;
  for (int i = n; i >= 1; --i)  // symbols are stored last first
    if (t1[t2[production] + i] < 0) out.push_back(-t1[t2[production] + i] - 1);
  return out;
}

}  // namespace qor::host
