// LALR(1) automaton: LR(0) item sets by closure and goto, then lookaheads carried along
// goto edges and into closures until nothing changes (the merged LR(1) lookaheads), then
// the action table with every shift/reduce and reduce/reduce clash reported.
#include "lalr_automaton.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>

namespace grammargen {
namespace {

// A set of terminals as a bitset.
struct TerminalSet {
  std::vector<uint64_t> words;
  // Has room for bits 0 to n. Callers pass the terminal count plus one, so with 64 terminals n is
  // 65, two words are made, and terminal 64 is bit 0 of the second.
  explicit TerminalSet(int n = 0) : words((n + 64) / 64, 0) {}
  // Returns whether the set grew. The fixed-point loops depend on this answer to know when to
  // stop.
  bool add(int t) {
    uint64_t bit = uint64_t{1} << (t % 64);
    if (words[t / 64] & bit) return false;
    words[t / 64] |= bit;
    return true;
  }
  bool add_all(const TerminalSet& o) {
    bool changed = false;
    // Both sets must have been made with the same n, as the word count is taken from this one.
    for (size_t i = 0; i < words.size(); ++i) {
      uint64_t merged = words[i] | o.words[i];
      changed |= merged != words[i];
      words[i] = merged;
    }
    return changed;
  }
  bool has(int t) const { return (words[t / 64] >> (t % 64)) & 1; }
};

// A production with a position in its body: the symbol at dot comes next, and a dot equal to the
// body's length means the production is complete. The ordering lets items serve as map keys and
// gives kernels one sorted form.
struct Item {
  int production;
  int dot;
  bool operator<(const Item& o) const {
    return production != o.production ? production < o.production : dot < o.dot;
  }
  bool operator==(const Item& o) const { return production == o.production && dot == o.dot; }
};

struct State {
  std::vector<Item> items;          // kernel first, then closure items
  size_t kernel_size = 0;
  std::map<Item, int> index_of;     // item -> position in items
  // Runs parallel to items, so it can be sized only when the state's closure is finished.
  std::vector<TerminalSet> lookahead;
  std::map<int, int> go;            // symbol -> state
};

}  // namespace

// Gives terminals and nonterminals one common numbering and replaces each inline action by a
// marker nonterminal with an empty production. With 10 terminals and 3 named nonterminals,
// nonterminal 0 is symbol 11 and action 0 is nonterminal 3, symbol 14. Reducing the marker's empty
// production marks the point in the body where the action stands.
ExpandedGrammar expand_grammar(const Grammar& g) {
  ExpandedGrammar x;
  x.terminal_count = static_cast<int>(g.terminals.size());
  x.named_nonterminals = static_cast<int>(g.nonterminals.size());
  x.nonterminal_count = x.named_nonterminals + static_cast<int>(g.actions.size());
  auto nt_symbol = [&](int n) { return x.terminal_count + 1 + n; };
  for (const Production& p : g.productions) {
    std::vector<int> body;
    for (const BodySymbol& s : p.body) {
      if (s.kind == BodySymbol::kTerminal) body.push_back(s.index);
      else if (s.kind == BodySymbol::kNonterminal) body.push_back(nt_symbol(s.index));
      else body.push_back(nt_symbol(x.named_nonterminals + s.index));
    }
    // Grammar productions come first and keep their numbers, so production 0 still derives the
    // start symbol.
    x.lhs.push_back(p.lhs);
    x.body.push_back(body);
    x.marker_action.push_back(-1);
    // Points into g.productions, so g must outlive the result and its productions must not be
    // changed meanwhile.
    x.source.push_back(&p);
  }
  for (size_t a = 0; a < g.actions.size(); ++a) {
    x.lhs.push_back(x.named_nonterminals + static_cast<int>(a));
    x.body.push_back({});
    x.marker_action.push_back(static_cast<int>(a));
    x.source.push_back(nullptr);
  }
  return x;
}

// Works in phases that need each other's finished results: FIRST sets, item sets, lookaheads, then
// the table. x must have been expanded from this same g, because names and source lines for the
// messages are taken from both.
Automaton build_automaton(const Grammar& g, const ExpandedGrammar& x) {
  const int T = x.terminal_count;
  // The extra one is for symbol 0, which no terminal or nonterminal uses.
  const int symbol_count = T + 1 + x.nonterminal_count;
  auto is_nonterminal = [&](int sym) { return sym > T; };
  auto nt_of = [&](int sym) { return sym - T - 1; };

  std::vector<std::vector<int>> productions_of(x.nonterminal_count);
  for (size_t p = 0; p < x.lhs.size(); ++p) productions_of[x.lhs[p]].push_back(static_cast<int>(p));

  // Nullable nonterminals and FIRST sets.
  std::vector<bool> nullable(x.nonterminal_count, false);
  std::vector<TerminalSet> first(x.nonterminal_count, TerminalSet(T + 1));
  // Repeats because a production may depend on one handled later in the same pass. Sets only grow
  // and flags only turn on, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t p = 0; p < x.lhs.size(); ++p) {
      int A = x.lhs[p];
      bool all_nullable = true;
      for (int sym : x.body[p]) {
        if (!is_nonterminal(sym)) {
          changed |= first[A].add(sym);
          all_nullable = false;
          break;
        }
        changed |= first[A].add_all(first[nt_of(sym)]);
        // Symbols further right can contribute to FIRST only while all before them can be empty.
        if (!nullable[nt_of(sym)]) { all_nullable = false; break; }
      }
      // An empty body reaches this with all_nullable still true, so action markers are nullable
      // from the first pass.
      if (all_nullable && !nullable[A]) { nullable[A] = true; changed = true; }
    }
  }
  // FIRST of body[p][from..] into `out`; returns whether that suffix is nullable.
  auto first_of_suffix = [&](int p, int from, TerminalSet& out) {
    const auto& b = x.body[p];
    for (size_t k = from; k < b.size(); ++k) {
      if (!is_nonterminal(b[k])) { out.add(b[k]); return false; }
      out.add_all(first[nt_of(b[k])]);
      if (!nullable[nt_of(b[k])]) return false;
    }
    return true;
  };

  // LR(0) item sets.
  std::vector<State> states;
  std::map<std::vector<Item>, int> state_of_kernel;
  auto close = [&](State& s) {
    for (size_t k = 0; k < s.items.size(); ++k) s.index_of[s.items[k]] = static_cast<int>(k);
    // The size is read again each round, as items added below must be expanded too.
    for (size_t k = 0; k < s.items.size(); ++k) {
      // A copy, not a reference, because the push_back below can move the vector's storage.
      Item it = s.items[k];
      const auto& b = x.body[it.production];
      if (it.dot >= static_cast<int>(b.size()) || !is_nonterminal(b[it.dot])) continue;
      for (int q : productions_of[nt_of(b[it.dot])]) {
        Item n{q, 0};
        if (s.index_of.count(n)) continue;
        s.index_of[n] = static_cast<int>(s.items.size());
        s.items.push_back(n);
      }
    }
  };
  auto add_state = [&](std::vector<Item> kernel) {
    // Sorting makes the same kernel compare equal in whatever order its items were collected;
    // otherwise duplicate states would appear.
    std::sort(kernel.begin(), kernel.end());
    auto it = state_of_kernel.find(kernel);
    if (it != state_of_kernel.end()) return it->second;
    State s;
    s.items = kernel;
    s.kernel_size = kernel.size();
    close(s);
    int id = static_cast<int>(states.size());
    states.push_back(std::move(s));
    state_of_kernel.emplace(std::move(kernel), id);
    return id;
  };
  add_state({Item{0, 0}});
  // Indexed by number because add_state appends to states while this loop runs; it ends when no
  // unexplored state is left.
  for (size_t s = 0; s < states.size(); ++s) {
    std::map<int, std::vector<Item>> next;
    for (const Item& it : states[s].items) {
      const auto& b = x.body[it.production];
      if (it.dot < static_cast<int>(b.size())) next[b[it.dot]].push_back({it.production, it.dot + 1});
    }
    for (auto& [sym, kernel] : next) {
      // This call can move the storage of states, so next was filled beforehand and states[s] is
      // looked up afresh below.
      int t = add_state(kernel);
      states[s].go[sym] = t;
    }
  }

  // Lookaheads to a fixed point.
  for (State& s : states) s.lookahead.assign(s.items.size(), TerminalSet(T + 1));
  for (bool changed = true; changed;) {
    changed = false;
    // References are fine from here on, as no state is added any more.
    for (State& s : states) {
      for (size_t k = 0; k < s.items.size(); ++k) {
        Item it = s.items[k];
        const auto& b = x.body[it.production];
        if (it.dot >= static_cast<int>(b.size())) continue;
        int sym = b[it.dot];
        if (is_nonterminal(sym)) {
          // What may follow sym is the FIRST set of the rest of the body, plus the item's own
          // lookahead if that rest can be empty. In a : . b C the items of b receive C; in a : . b
          // they receive whatever may follow a.
          TerminalSet follow(T + 1);
          if (first_of_suffix(it.production, it.dot + 1, follow)) follow.add_all(s.lookahead[k]);
          for (int q : productions_of[nt_of(sym)]) {
            // The closure added each production of sym at dot 0, so at() finds it.
            int idx = s.index_of.at(Item{q, 0});
            changed |= s.lookahead[idx].add_all(follow);
          }
        }
        // Moving the dot over a symbol does not change what may follow the production, so the
        // lookahead is passed on whole. States reached from several places collect the union.
        State& t = states[s.go.at(sym)];
        int idx = t.index_of.at(Item{it.production, it.dot + 1});
        if (&t == &s && idx == static_cast<int>(k)) continue;
        changed |= t.lookahead[idx].add_all(s.lookahead[k]);
      }
    }
  }

  // Action table.
  Automaton a;
  a.state_count = static_cast<int>(states.size());
  a.symbol_count = symbol_count;
  a.table.assign(states.size(), std::vector<ParseAction>(symbol_count));
  auto describe_production = [&](int p) {
    std::ostringstream os;
    int lhs = x.lhs[p];
    os << (lhs < x.named_nonterminals ? g.nonterminals[lhs] : "marker");
    if (x.marker_action[p] >= 0) {
      const Action& act = g.actions[x.marker_action[p]];
      os << " {" << act.kind << ":";
      for (size_t i = 0; i < act.args.size(); ++i) os << (i ? "," : "") << act.args[i];
      os << "}";
    } else if (x.source[p]) {
      os << " (line " << x.source[p]->line << ")";
    }
    return os.str();
  };
  auto symbol_name = [&](int sym) {
    // Terminal numbers start at 1, the name table at 0.
    if (!is_nonterminal(sym)) return g.terminals[sym - 1];
    int n = nt_of(sym);
    return n < x.named_nonterminals ? g.nonterminals[n] : std::string("marker");
  };
  for (size_t s = 0; s < states.size(); ++s) {
    // Entered before the reductions, so a reduction on the same terminal finds the cell taken.
    // Nonterminal columns get their goto state in the same form.
    for (auto [sym, t] : states[s].go) a.table[s][sym] = {ParseAction::kShift, t};
    for (size_t k = 0; k < states[s].items.size(); ++k) {
      Item it = states[s].items[k];
      // Only complete items reduce. A marker's item has an empty body and is complete at dot 0.
      if (it.dot != static_cast<int>(x.body[it.production].size())) continue;
      for (int t = 1; t <= T; ++t) {
        if (!states[s].lookahead[k].has(t)) continue;
        ParseAction& cell = a.table[s][t];
        if (cell.kind == ParseAction::kError) {
          cell = {ParseAction::kReduce, it.production};
          continue;
        }
        if (cell.kind == ParseAction::kReduce && cell.target == it.production) continue;
        std::ostringstream os;
        os << "state " << s << " on " << symbol_name(t) << ": "
           << (cell.kind == ParseAction::kShift ? "shift" : "reduce " + describe_production(cell.target))
           << " against reduce " << describe_production(it.production);
        // A clash leaves the cell as it was: a shift stays ahead of a reduction, and of two
        // reductions the item earlier in the state wins. Three candidates for one cell give two
        // messages.
        a.conflicts.push_back(os.str());
      }
    }
  }
  return a;
}

}  // namespace grammargen
