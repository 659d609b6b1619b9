// Cost-based error repair (see error_repair.h): candidate strings are every terminal the
// parser can take and the cheapest string of every nonterminal; each is tried on a copy of
// the state stack.
#include "error_repair.h"

namespace qor::host {
namespace {

using namespace qor::abi;

constexpr int kMaxStackDepth = 10000;

// Shifts `symbol` onto `stack` after the reductions it calls for; false on an error entry.
bool shift_symbol(const GrammarView& g, std::vector<int>& stack, int symbol) {
  for (int steps = 0; steps < kMaxStackDepth; ++steps) {
    TableAction a = g.action(stack.back(), symbol);
    if (a.kind == TableAction::kShift) {
      stack.push_back(a.target);
      return true;
    }
    if (a.kind == TableAction::kError) return false;
    int pops = g.pop_count(a.target);
    if (pops >= static_cast<int>(stack.size())) return false;
    stack.resize(stack.size() - pops);
    int next = g.goto_state(stack.back(), g.lhs(a.target));
    if (next < 0) return false;
    stack.push_back(next);
  }
  return false;
}

// The stack after reading `string`, when every terminal of it shifts.
bool read_string(const GrammarView& g, std::vector<int>& stack, const std::vector<int>& string) {
  for (int t : string)
    if (!shift_symbol(g, stack, t)) return false;
  return true;
}

// Terminal strings worth inserting: single terminals that may be typed, then the cheapest
// string of every nonterminal (not empty, without the end of a statement), with their costs.
struct Candidate {
  std::vector<int> string;
  int cost;
};

std::vector<Candidate> insertion_candidates(const GrammarView& g) {
  std::vector<Candidate> out;
  const int end_marker = g.terminal_count();
  for (int t = 1; t < end_marker; ++t) {
    if (t == kTokEndStatement || g.display_name(t).empty()) continue;
    out.push_back({{t}, g.insert_cost(t)});
  }
  for (int n = 1; n < g.nonterminal_count(); ++n) {
    std::vector<int> s = g.cheapest_string(n);
    if (s.size() < 2) continue;  // empty, or a single terminal tried above
    bool usable = true;
    for (int t : s) usable = usable && t != kTokEndStatement && t < end_marker;
    if (usable) out.push_back({std::move(s), g.insert_cost(g.first_nonterminal() + n)});
  }
  return out;
}

}  // namespace

bool can_shift(const GrammarView& g, const std::vector<int>& stack, int symbol) {
  TableAction first = g.action(stack.back(), symbol);
  if (first.kind != TableAction::kReduce) return first.kind == TableAction::kShift;
  std::vector<int> s = stack;
  return shift_symbol(g, s, symbol);
}

int classify_token(const GrammarView& g, const std::vector<int>& stack, const RawToken& t) {
  if (t.symbol == kTokName && t.keyword != 0 && can_shift(g, stack, t.keyword)) return t.keyword;
  return t.symbol;
}

namespace {

constexpr int kLeadingTerminals = 1;  // terminals an insertion may read before its last piece

// The cheapest string, costing less than `bound`, after which `target` shifts: a last piece
// (a terminal or a nonterminal's cheapest string), after up to kLeadingTerminals terminals
// that the parser can take. Sets `found` and lowers `bound` when it finds one.
void search_insertion(const GrammarView& g, const std::vector<Candidate>& pieces,
                      const std::vector<int>& stack, const RawToken& target, std::vector<int>& prefix,
                      int cost, int depth, int& bound, std::vector<int>& found) {
  for (const Candidate& c : pieces) {
    if (cost + c.cost >= bound) continue;
    std::vector<int> s = stack;
    if (!read_string(g, s, c.string) || !can_shift(g, s, classify_token(g, s, target))) continue;
    bound = cost + c.cost;
    found = prefix;
    found.insert(found.end(), c.string.begin(), c.string.end());
  }
  if (depth >= kLeadingTerminals) return;
  for (const Candidate& c : pieces) {
    if (c.string.size() != 1 || cost + c.cost >= bound) continue;
    std::vector<int> s = stack;
    if (!read_string(g, s, c.string)) continue;
    prefix.push_back(c.string[0]);
    search_insertion(g, pieces, s, target, prefix, cost + c.cost, depth + 1, bound, found);
    prefix.pop_back();
  }
}

}  // namespace

Repair choose_repair(const GrammarView& g, const std::vector<int>& stack, const RawToken& bad,
                     const RawToken& next) {
  Repair best;
  best.cost = g.impossible_cost();
  if (bad.symbol == 0) return Repair{};
  const bool deletable = bad.symbol != kTokEndStatement;

  // Deletion: the next token shifts where the bad one stood.
  if (deletable && next.symbol != 0) {
    const int cost = g.delete_cost(bad.symbol);
    if (cost < best.cost && can_shift(g, stack, classify_token(g, stack, next))) {
      best = Repair{Repair::kDelete, {}, cost};
    }
  }
  const std::vector<Candidate> pieces = insertion_candidates(g);
  std::vector<int> prefix, found;
  // Insertion: the bad token shifts after the string.
  int bound = best.cost;
  search_insertion(g, pieces, stack, bad, prefix, 0, 0, bound, found);
  if (bound < best.cost) best = Repair{Repair::kInsert, found, bound};
  // Replacement: the next token shifts after the string that stands for the bad one.
  if (deletable && next.symbol != 0) {
    const int removal = g.delete_cost(bad.symbol);
    bound = best.cost - removal;
    found.clear();
    if (bound > 0) search_insertion(g, pieces, stack, next, prefix, 0, 0, bound, found);
    if (!found.empty() && removal + bound < best.cost) {
      best = Repair{Repair::kReplace, found, removal + bound};
    }
  }
  return best.kind == Repair::kNone ? Repair{} : best;
}

}  // namespace qor::host
