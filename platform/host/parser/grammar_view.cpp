// Decodes the compiled grammar tables: T9-T11 into a keyword map, T4/T5 lookups with the
// per-state default reduction in column 0, T1-T3 productions, T6-T8 actions and the
// error-repair costs and cheapest strings of T12-T15.
#include "qor/host/parser/grammar_view.h"

#include <algorithm>
#include <cctype>

namespace qor::host {
namespace {

template <typename T>
const T* table(const qor::abi::GrammarDescriptor& d, int which) {
  return static_cast<const T*>(d.tables[which]);
}

}  // namespace

using namespace qor::abi;

GrammarView::GrammarView(const GrammarDescriptor& d)
    : d_(d),
      terminal_count_(d.terminal_count),
      first_nonterminal_(d.first_nonterminal),
      half_(d.parse_table_entries / 2),
      packed_(table<int16_t>(d, kT4ParseTable)),
      base_(table<int16_t>(d, kT5StateBase)),
      production_lhs_(table<uint16_t>(d, kT3ProductionLhs)) {
  const uint8_t* t9 = table<uint8_t>(d, kT9KeywordText);
  const uint16_t* t10 = table<uint16_t>(d, kT10KeywordOffset);
  const uint16_t* t11 = table<uint16_t>(d, kT11KeywordSymbol);
  const int last = terminal_count_ - 1;  // the end marker is never typed
  keyword_of_.reserve(static_cast<std::size_t>(last > 0 ? last : 0));
  for (int k = static_cast<int>(d.token_class_count); k < last; ++k) {
    const uint8_t* entry = t9 + t10[k];
    std::string_view text(reinterpret_cast<const char*>(entry + 1), entry[0]);
    if (!std::isalpha(static_cast<unsigned char>(text[0])) && text[0] != '_') continue;
    if (text.size() > 1 && text.back() == '$') text.remove_suffix(1);
    keyword_of_.emplace_back(text, t11[k]);
  }
  std::stable_sort(keyword_of_.begin(), keyword_of_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The descriptor holds no count of productions or nonterminals: every production but the
  // start is reduced in some state, and every nonterminal is the left side of a production.
  const int16_t* t4 = table<int16_t>(d, kT4ParseTable);
  int productions = 1;
  for (int i = 0; i < half_; ++i)
    if (t4[i] < 0 && -t4[i] > productions) productions = -t4[i];
  const uint16_t* t3 = table<uint16_t>(d, kT3ProductionLhs);
  for (int p = 0; p < productions; ++p)
    if (t3[p] + 1 > nonterminal_count_) nonterminal_count_ = t3[p] + 1;
  // Pop counts are read at every reduction, error-repair trials included: decoded once.
  pops_.resize(static_cast<std::size_t>(productions));
  for (int p = 0; p < productions; ++p) pops_[static_cast<std::size_t>(p)] = count_pops(p);
}

int GrammarView::keyword_symbol(std::string_view word) const {
  std::string up(word);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = std::lower_bound(keyword_of_.begin(), keyword_of_.end(), std::string_view(up),
                             [](const auto& entry, std::string_view w) { return entry.first < w; });
  return it == keyword_of_.end() || it->first != up ? 0 : it->second;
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

int GrammarView::count_pops(int production) const {
  const int16_t* t1 = table<int16_t>(d_, kT1Productions);
  const uint16_t* t2 = table<uint16_t>(d_, kT2ProductionStart);
  int n = t1[t2[production]];
  int pops = 0;
  for (int i = 1; i <= n; ++i)
    if (t1[t2[production] + i] >= 0) ++pops;
  return pops;
}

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
