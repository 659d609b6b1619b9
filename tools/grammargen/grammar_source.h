// The grammar as the generator reads it: the keyword table (terminals in table order),
// the nonterminals, the productions with their inline actions, the distinct actions, and the
// names the statement readers give the slots and option bits of each statement record.
// Filled from the readable grammar source by read_grammar_source; no LR work here.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace grammargen {

// One distinct semantic action: its kind and small integer arguments.
struct Action {
  int kind = 0;
  std::vector<int> args;
  bool operator<(const Action& o) const {
    return kind != o.kind ? kind < o.kind : args < o.args;
  }
};

// A body symbol: a terminal (1..terminal count), a nonterminal (0-based) or an action.
struct BodySymbol {
  enum Kind { kTerminal, kNonterminal, kAction } kind;
  int index;  // terminal symbol number, nonterminal number or action number
};

struct Production {
  int lhs = 0;                    // nonterminal number
  std::vector<BodySymbol> body;   // as written, actions inline
  int line = 0;                   // source line of the alternative
};

// One named slot or option bit of a statement record.
struct NamedNumber {
  std::string name;  // UpperCamelCase, without the kSlot/kBit prefix
  int number = 0;
  bool by_effects = false;  // a slot the effect-list routine fills, not an action of the rules
  int line = 0;
};

// The names of one statement record: the rules whose actions write it, then its slots and
// bits. A statement record is written by the actions reachable from the listed rules.
struct RecordNames {
  std::string name;        // lower-case, the namespace of the generated constants
  std::vector<int> rules;  // nonterminal numbers
  std::vector<NamedNumber> slots, bits;
  int line = 0;
};

struct Grammar {
  std::vector<std::string> terminals;     // keyword table, entry k is symbol k+1
  std::vector<std::string> nonterminals;  // nonterminal n; 0 is the start symbol
  std::vector<Production> productions;    // production 0 derives the start symbol
  std::vector<Action> actions;            // distinct actions in order of first use
  std::vector<RecordNames> records;       // the %names section, in source order
};

// Reads the grammar source at `path`. On a malformed source returns false with a
// message naming the line in `error`.
bool read_grammar_source(const std::string& path, Grammar& grammar, std::string& error);

}  // namespace grammargen
