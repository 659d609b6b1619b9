// Read access to a compiled grammar through its GrammarDescriptor: keyword look-up by
// text, the packed parse table, productions and semantic actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  // The keyword index and pop counts are decoded once per process for each grammar (every
  // step builds a view of the same module tables).
  explicit GrammarView(const qor::abi::GrammarDescriptor& descriptor);

  // The keyword symbol a word stands for (upper-cased; a keyword stored with "$" is
  // matched without it), or 0 when the word is no keyword.
  int keyword_symbol(std::string_view word) const;
  // Keyword text of terminal `symbol` as stored (with any "$").
  std::string_view terminal_text(int symbol) const;
  // How a terminal is named to users in lists of expected keywords; empty to hide it.
  std::string display_name(int symbol) const;
  // Whether display_name(symbol) names it (a terminal below terminal_count()).
  bool offered(int symbol) const;

  // Parse action for (state, symbol); a terminal without an entry of its own takes the
  // state's default reduction. Error-repair trials call these by the thousand: always inline.
  [[gnu::always_inline]] TableAction action(int state, int symbol) const {
    int at = base_[state] + symbol;
    if (at >= 0 && at < half_ && packed_[half_ + at] == state) return decode(packed_[at]);
    if (symbol >= first_nonterminal_) return {};
    int def = base_[state];
    if (def >= 0 && def < half_ && packed_[half_ + def] == state) return decode(packed_[def]);
    return {};
  }
  // The two halves of action() for a terminal: the entry `symbol` has of its own in `state`
  // (false when it has none), and the state's default action, which every other terminal takes.
  [[gnu::always_inline]] bool own_action(int state, int symbol, TableAction& out) const {
    int at = base_[state] + symbol;
    if (at < 0 || at >= half_ || packed_[half_ + at] != state) return false;
    out = decode(packed_[at]);
    return true;
  }
  [[gnu::always_inline]] TableAction default_action(int state) const {
    int def = base_[state];
    if (def >= 0 && def < half_ && packed_[half_ + def] == state) return decode(packed_[def]);
    return {};
  }
  [[gnu::always_inline]] int goto_state(int state, int nonterminal) const {
    TableAction a = action(state, first_nonterminal_ + nonterminal);
    return a.kind == TableAction::kShift ? a.target : -1;
  }

  // Production p: states to pop, its left-hand nonterminal, and its actions in order.
  [[gnu::always_inline]] int pop_count(int production) const {
    if (production >= 0 && static_cast<std::size_t>(production) < pop_total_)
      return pops_[static_cast<std::size_t>(production)];
    return count_pops(production);
  }
  int lhs(int production) const { return production_lhs_[production]; }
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
  std::span<const std::uint16_t> cheapest_string(int nonterminal) const;

 private:
  [[gnu::always_inline]] static TableAction decode(int v) {
    if (v > 0) return TableAction{TableAction::kShift, v - 1};
    if (v < 0) return TableAction{TableAction::kReduce, -v - 1};
    return TableAction{};
  }
  int count_pops(int production) const;

  struct Decoded;
  static std::shared_ptr<const Decoded> decode_tables(const qor::abi::GrammarDescriptor& d);

  const qor::abi::GrammarDescriptor& d_;
  int terminal_count_;
  int first_nonterminal_;
  int half_;  // entries in each half of T4
  const std::int16_t* packed_;           // T4: actions, then the state owning each entry
  const std::int16_t* base_;             // T5: per state, its offset into T4
  const std::uint16_t* production_lhs_;  // T3
  std::shared_ptr<const Decoded> decoded_;
  int nonterminal_count_ = 0;  // left-hand sides of the productions the parse table reduces
  const int* pops_ = nullptr;  // pop count of every production the parse table reduces
  std::size_t pop_total_ = 0;
};

}  // namespace qor::host
