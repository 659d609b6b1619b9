// Cost-based repair of a syntax error: the cheapest deletion of the offending token,
// insertion of a terminal string before it, or replacement of it, by the grammar's repair
// costs (deletion per terminal, insertion per terminal and per nonterminal's cheapest string).
// Runs in the parser when a token cannot be shifted; decides on copies of the state stack.
#pragma once

#include <vector>

#include "qor/host/parser/grammar_view.h"

namespace qor::host {

// Whether the parser, from `stack`, would shift `symbol` after any reductions.
bool can_shift(const GrammarView& grammar, const std::vector<int>& stack, int symbol);
// The terminals (below the end marker) that can_shift takes on `stack`, in increasing order.
std::vector<int> shiftable_terminals(const GrammarView& grammar, const std::vector<int>& stack);

// A token as the scanner gave it: its class or punctuation symbol and, for a word, the keyword
// it could stand for (0: none). A word is the keyword only where the parser can take it.
struct RawToken {
  int symbol = 0;   // 0: no token (the end of the text)
  int keyword = 0;
};
int classify_token(const GrammarView& grammar, const std::vector<int>& stack, const RawToken& t);

struct Repair {
  enum Kind { kNone, kDelete, kInsert, kReplace } kind = kNone;
  std::vector<int> inserted;  // terminals read before the offending token (kInsert, kReplace)
  int cost = 0;
};

// The cheapest repair of `bad` met with `stack`, `next` being the token after it: deleting
// `bad` lets `next` shift; inserting a string lets `bad` shift; replacing `bad` by a string
// lets `next` shift. Ties go to the deletion, then to the insertion, then to the string met
// first. kNone when every repair costs the grammar's impossible cost or more. The end of the
// statement is never deleted, inserted or replaced.
Repair choose_repair(const GrammarView& grammar, const std::vector<int>& stack, const RawToken& bad,
                     const RawToken& next);

}  // namespace qor::host
