// LALR(1) construction over the grammar with every inline action turned into an empty
// marker rule: LR(0) item sets, lookaheads propagated to a fixed point, and the parse
// action of every (state, symbol) pair. Conflicts are collected, never resolved.
#pragma once

#include <string>
#include <vector>

#include "grammar_source.h"

namespace grammargen {

// The grammar as the automaton sees it. Symbols: terminals 1..terminal_count, then
// nonterminal n as terminal_count + 1 + n. Marker nonterminals follow the named ones;
// marker m (for action m) derives the empty string and runs action m.
struct ExpandedGrammar {
  int terminal_count = 0;
  int named_nonterminals = 0;
  int nonterminal_count = 0;                  // named + markers
  std::vector<int> lhs;                       // per production, nonterminal number
  std::vector<std::vector<int>> body;         // per production, symbols (markers as nonterminals)
  std::vector<int> marker_action;             // per production, action number or -1
  std::vector<const Production*> source;      // per production, the written alternative (null for markers)
};

ExpandedGrammar expand_grammar(const Grammar& g);

// One parse action: shift/goto to a state, reduce by a production, or nothing.
struct ParseAction {
  enum Kind { kError, kShift, kReduce } kind = kError;
  int target = 0;  // state for kShift, production for kReduce
};

struct Automaton {
  int state_count = 0;
  int symbol_count = 0;                           // terminals + nonterminals + 1 (index 0 unused)
  std::vector<std::vector<ParseAction>> table;    // [state][symbol]
  std::vector<std::string> conflicts;             // human-readable descriptions
};

// Builds the LALR(1) automaton. Conflicts are listed in `conflicts`; the table then holds
// the first action found for each conflicting entry.
Automaton build_automaton(const Grammar& g, const ExpandedGrammar& x);

}  // namespace grammargen
