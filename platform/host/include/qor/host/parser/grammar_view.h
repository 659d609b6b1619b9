// Read access to a compiled grammar through its GrammarDescriptor: keyword look-up by
// text, the packed parse table, productions and semantic actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/abi/parser.h"

namespace qor::host {

// A decoded parse action: shift or goto to a state, reduce by a production, or error.
struct TableAction {
  enum Kind { kError, kShift, kReduce } kind = kError;
  int target = 0;
};

// One semantic action: its kind and arguments.
struct SemanticAction {
  int kind = 0;
  std::vector<int> args;
};

class GrammarView {
 public:
  explicit GrammarView(const qor::abi::GrammarDescriptor& descriptor);

  // The keyword symbol a word stands for (upper-cased; a keyword stored with "$" is
  // matched without it), or 0 when the word is no keyword.
  int keyword_symbol(std::string_view word) const;
  // Keyword text of terminal `symbol` as stored (with any "$").
  std::string_view terminal_text(int symbol) const;
  // How a terminal is named to users in lists of expected keywords; empty to hide it.
  std::string display_name(int symbol) const;

  // Parse action for (state, symbol); a terminal without an entry of its own takes the
  // state's default reduction.
  TableAction action(int state, int symbol) const;
  int goto_state(int state, int nonterminal) const;

  // Production p: states to pop, its left-hand nonterminal, and its actions in order.
  int pop_count(int production) const;
  int lhs(int production) const;
  std::vector<int> production_actions(int production) const;
  SemanticAction semantic_action(int action) const;
  int terminal_count() const { return terminal_count_; }
  int first_nonterminal() const { return first_nonterminal_; }
  int nonterminal_count() const { return nonterminal_count_; }

  // Error-repair costs: of deleting terminal `symbol`, of inserting `symbol` (a terminal, or
  // first_nonterminal() + n for nonterminal n: the cost of its cheapest terminal string), and
  // the cost at which a repair counts as impossible.
  int delete_cost(int symbol) const;
  int insert_cost(int symbol) const;
  int impossible_cost() const { return d_.repair_words[0]; }
  // The cheapest terminal string nonterminal n derives.
  std::vector<int> cheapest_string(int nonterminal) const;

 private:
  int count_pops(int production) const;

  const qor::abi::GrammarDescriptor& d_;
  int terminal_count_;
  int first_nonterminal_;
  int half_;  // entries in each half of T4
  int nonterminal_count_ = 0;  // left-hand sides of the productions the parse table reduces
  std::unordered_map<std::string, int> keyword_of_;
  std::vector<int> pops_;  // pop count of every production the parse table reduces
};

}  // namespace qor::host
