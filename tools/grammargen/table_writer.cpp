// Compiled tables: productions with actions as -(a+1) (T1-T3), the parse table packed by
// first-fit row displacement with an owner-state check half (T4, T5), actions and their
// shared argument groups (T6-T8), the keyword table (T9-T11), and the error-repair costs
// with each nonterminal's cheapest terminal string (T12-T15).
#include "table_writer.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>

namespace grammargen {
namespace {

constexpr int kImpossibleCost = 127;

bool is_token_class_with_high_delete_cost(const std::string& t) {
  static const char* const kClasses[] = {"NAMEX", "QS",       "INT",      "NBR",    "COMPOUND",
                                         "FMT",   "DATE",     "TIME",     "DATETIME", "MISSING"};
  for (const char* c : kClasses)
    if (t == c) return true;
  return false;
}

int insert_cost_of_terminal(const std::string& t) {
  static const std::map<std::string, int> kCosts = {
      {"NAMEX", 1}, {"QS", 2},        {"INT", 2},       {"NBR", 4},    {"COMPOUND", 5},
      {"FMT", 3},   {"DATE", 50},     {"TIME", 50},     {"DATETIME", 50}, {"MISSING", 50},
      {"$$$", kImpossibleCost}};
  auto it = kCosts.find(t);
  return it == kCosts.end() ? 10 : it->second;
}

template <typename T>
bool fits(long v) {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// Row-displacement packing: each state's entries are placed at base + symbol in a shared
// array (first half of T4), the owner state beside each value (second half); bases are
// chosen first-fit. Column 0 holds the state's default reduction, taken for any terminal
// without an entry of its own: the host parser checks a token with a trial parse before
// it reduces, so defaults never hide an error.
bool pack_parse_table(const Automaton& a, CompiledTables& out, std::string& error) {
  std::vector<int> order(a.state_count);
  std::vector<std::vector<std::pair<int, int>>> rows(a.state_count);
  for (int s = 0; s < a.state_count; ++s) {
    order[s] = s;
    // The state's most frequent reduction becomes its default, kept in column 0.
    std::map<int, int> reduce_count;
    for (int sym = 1; sym < a.symbol_count; ++sym)
      if (a.table[s][sym].kind == ParseAction::kReduce) ++reduce_count[a.table[s][sym].target];
    int default_reduce = -1, best = 0;
    for (auto [p, n] : reduce_count)
      if (n > best) { best = n; default_reduce = p; }
    if (default_reduce >= 0) rows[s].push_back({0, -(default_reduce + 1)});
    for (int sym = 1; sym < a.symbol_count; ++sym) {
      const ParseAction& pa = a.table[s][sym];
      if (pa.kind == ParseAction::kShift) rows[s].push_back({sym, pa.target + 1});
      else if (pa.kind == ParseAction::kReduce && pa.target != default_reduce)
        rows[s].push_back({sym, -(pa.target + 1)});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int l, int r) { return rows[l].size() > rows[r].size(); });
  std::vector<int> value, owner;
  std::vector<bool> base_used;
  std::vector<int> base(a.state_count, 0);
  for (int s : order) {
    const auto& row = rows[s];
    int lowest = row.empty() ? 0 : -row.front().first;  // rows are sorted by symbol
    for (int b = lowest;; ++b) {
      bool ok = true;
      if (b - lowest < static_cast<int>(base_used.size()) && base_used[b - lowest]) ok = false;
      for (size_t k = 0; ok && k < row.size(); ++k) {
        size_t at = static_cast<size_t>(b + row[k].first);
        if (at < owner.size() && owner[at] != -1) ok = false;
      }
      if (!ok) continue;
      for (const auto& [sym, v] : row) {
        size_t at = static_cast<size_t>(b + sym);
        if (at >= owner.size()) {
          owner.resize(at + 1, -1);
          value.resize(at + 1, 0);
        }
        owner[at] = s;
        value[at] = v;
      }
      if (b - lowest >= static_cast<int>(base_used.size())) base_used.resize(b - lowest + 1, false);
      base_used[b - lowest] = true;
      base[s] = b;
      break;
    }
  }
  // Keep every lookup base + symbol inside the table for all symbols.
  int max_base = *std::max_element(base.begin(), base.end());
  size_t span = static_cast<size_t>(std::max<int>(max_base + a.symbol_count, static_cast<int>(owner.size())));
  owner.resize(span, -1);
  value.resize(span, 0);
  if (!fits<int16_t>(static_cast<long>(span)) || 2 * span > 65535) {
    error = "the packed parse table is too large for 16-bit indexes";
    return false;
  }
  for (int v : value) out.t4.push_back(static_cast<int16_t>(v));
  for (int o : owner) out.t4.push_back(static_cast<int16_t>(o));
  for (int b : base) {
    if (!fits<int16_t>(b)) {
      error = "a parse table base does not fit 16 bits";
      return false;
    }
    out.t5.push_back(static_cast<int16_t>(b));
  }
  return true;
}

// Cheapest terminal string of every nonterminal by repeated relaxation.
void compute_cheapest(const Grammar& g, const ExpandedGrammar& x, CompiledTables& out) {
  const int T = x.terminal_count;
  std::vector<int> term_cost(T + 1);
  for (int t = 1; t <= T; ++t) term_cost[t] = insert_cost_of_terminal(g.terminals[t - 1]);
  const long kInf = std::numeric_limits<long>::max() / 4;
  std::vector<long> cost(x.nonterminal_count, kInf);
  std::vector<int> via(x.nonterminal_count, -1);
  auto symbol_cost = [&](int sym) { return sym <= T ? term_cost[sym] : cost[sym - T - 1]; };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t p = 0; p < x.lhs.size(); ++p) {
      long c = 0;
      for (int sym : x.body[p]) {
        long sc = symbol_cost(sym);
        if (sc >= kInf) { c = kInf; break; }
        c += sc;
      }
      if (c < cost[x.lhs[p]]) {
        cost[x.lhs[p]] = c;
        via[x.lhs[p]] = static_cast<int>(p);
        changed = true;
      }
    }
  }
  // Expand each nonterminal's cheapest production into terminals.
  std::vector<std::vector<int>> strings(x.nonterminal_count);
  std::vector<int> state(x.nonterminal_count, 0);  // 0 todo, 1 in progress, 2 done
  auto expand = [&](auto&& self, int n) -> const std::vector<int>& {
    if (state[n] == 2 || via[n] < 0) return strings[n];
    state[n] = 1;
    std::vector<int> s;
    for (int sym : x.body[via[n]]) {
      if (sym <= T) s.push_back(sym);
      else if (state[sym - T - 1] != 1) {
        const auto& sub = self(self, sym - T - 1);
        s.insert(s.end(), sub.begin(), sub.end());
      }
    }
    strings[n] = std::move(s);
    state[n] = 2;
    return strings[n];
  };
  std::map<std::vector<int>, int> index_of;
  for (int n = 0; n < x.nonterminal_count; ++n) {
    const auto& s = expand(expand, n);
    auto [it, inserted] = index_of.emplace(s, static_cast<int>(out.t15.size()));
    if (inserted) {
      out.t15.push_back(static_cast<uint16_t>(s.size()));
      for (int sym : s) out.t15.push_back(static_cast<uint16_t>(sym));
    }
    out.t14.push_back(static_cast<uint16_t>(it->second));
  }
  for (int t = 1; t <= T; ++t) out.t13.push_back(static_cast<uint8_t>(term_cost[t]));
  for (int n = 0; n < x.nonterminal_count; ++n) {
    long c = n == 0 ? kImpossibleCost : std::min<long>(cost[n], kImpossibleCost - 1);
    out.t13.push_back(static_cast<uint8_t>(c));
  }
}

template <typename T>
void write_array(std::ofstream& os, const char* type, const char* name, const std::vector<T>& v) {
  os << "alignas(8) const " << type << " " << name << "[" << std::max<size_t>(v.size(), 1) << "] = {";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 16 == 0) os << "\n   ";
    os << " " << static_cast<long>(v[i]) << ",";
  }
  os << "\n};\n";
}

}  // namespace

bool compile_tables(const Grammar& g, const ExpandedGrammar& x, const Automaton& a,
                    CompiledTables& out, std::string& error) {
  const int T = x.terminal_count;
  // T1-T3: productions, symbols last first, markers written as their action.
  for (size_t p = 0; p < x.lhs.size(); ++p) {
    out.t2.push_back(static_cast<uint16_t>(out.t1.size()));
    out.t3.push_back(static_cast<uint16_t>(x.lhs[p]));
    if (x.marker_action[p] >= 0) {
      out.t1.push_back(1);
      out.t1.push_back(static_cast<int16_t>(-(x.marker_action[p] + 1)));
      continue;
    }
    const auto& b = x.body[p];
    out.t1.push_back(static_cast<int16_t>(b.size()));
    for (auto it = b.rbegin(); it != b.rend(); ++it) out.t1.push_back(static_cast<int16_t>(*it));
  }
  if (out.t1.size() > 65535) {
    error = "T1 is too large for 16-bit indexes";
    return false;
  }
  if (!pack_parse_table(a, out, error)) return false;
  // T6-T8: action kinds and shared argument groups.
  std::map<std::vector<int>, int> group_of;
  for (const Action& act : g.actions) {
    out.t6.push_back(static_cast<uint16_t>(act.kind));
    if (act.args.empty()) {
      out.t7.push_back(-1);
      continue;
    }
    auto [it, inserted] = group_of.emplace(act.args, static_cast<int>(out.t8.size()));
    if (inserted) {
      out.t8.push_back(static_cast<int16_t>(act.args.size()));
      for (int v : act.args) {
        if (!fits<int16_t>(v)) {
          error = "an action argument does not fit 16 bits";
          return false;
        }
        out.t8.push_back(static_cast<int16_t>(v));
      }
    }
    out.t7.push_back(static_cast<int16_t>(it->second));
  }
  // T9-T11: keyword texts.
  for (int k = 0; k < T; ++k) {
    const std::string& text = g.terminals[k];
    if (text.size() > 255) {
      error = "keyword " + text + " is longer than 255 bytes";
      return false;
    }
    out.t10.push_back(static_cast<uint16_t>(out.t9.size()));
    out.t9.push_back(static_cast<uint8_t>(text.size()));
    out.t9.insert(out.t9.end(), text.begin(), text.end());
    out.t11.push_back(static_cast<uint16_t>(k + 1));
  }
  // T12: deletion costs per terminal and a trailing 0.
  for (int k = 0; k < T; ++k) {
    const std::string& text = g.terminals[k];
    out.t12.push_back(text == "$$$" ? kImpossibleCost
                                    : is_token_class_with_high_delete_cost(text) ? 50 : 10);
  }
  out.t12.push_back(0);
  compute_cheapest(g, x, out);
  return true;
}

bool write_tables_source(const std::string& path, const CompiledTables& t, int state_count) {
  std::ofstream os(path);
  if (!os) return false;
  os << "// Generated by grammargen from tovarin.grammar; do not edit.\n"
     << "#include \"parse/grammar/grammar_tables.h\"\n\nnamespace {\n";
  write_array(os, "int16_t", "kT1", t.t1);
  write_array(os, "uint16_t", "kT2", t.t2);
  write_array(os, "uint16_t", "kT3", t.t3);
  write_array(os, "int16_t", "kT4", t.t4);
  write_array(os, "int16_t", "kT5", t.t5);
  write_array(os, "uint16_t", "kT6", t.t6);
  write_array(os, "int16_t", "kT7", t.t7);
  write_array(os, "int16_t", "kT8", t.t8);
  write_array(os, "uint8_t", "kT9", t.t9);
  write_array(os, "uint16_t", "kT10", t.t10);
  write_array(os, "uint16_t", "kT11", t.t11);
  write_array(os, "uint8_t", "kT12", t.t12);
  write_array(os, "uint8_t", "kT13", t.t13);
  write_array(os, "uint16_t", "kT14", t.t14);
  write_array(os, "uint16_t", "kT15", t.t15);
  os << "\nconst GrammarTables kTables = {\n"
     << "    {kT1, kT2, kT3, kT4, kT5, kT6, kT7, kT8, kT9, kT10, kT11, kT12, kT13, kT14, kT15},\n"
     << "    {" << t.t1.size() << ", " << t.t2.size() << ", " << t.t3.size() << ", " << t.t4.size()
     << ", " << t.t5.size() << ", " << t.t6.size() << ", " << t.t7.size() << ", " << t.t8.size()
     << ", " << t.t9.size() << ", " << t.t10.size() << ", " << t.t11.size() << ", "
     << t.t12.size() << ", " << t.t13.size() << ", " << t.t14.size() << ", " << t.t15.size()
     << "},\n    " << state_count << ",\n};\n\n}  // namespace\n\n"
     << "const GrammarTables& grammar_tables() { return kTables; }\n";
  return static_cast<bool>(os);
}

}  // namespace grammargen
