// Cost-based error repair (see error_repair.h): candidate strings are every terminal the
// parser can take and the cheapest string of every nonterminal; each is tried on a trial
// stack over the parser's own, which only holds the states a trial pushes above it.
#include "error_repair.h"

#include <cstddef>
#include <vector>

namespace qor::host {
namespace {

using namespace qor::abi;

constexpr int kMaxStackDepth = 10000;

// A parser stack for trial parses: the states below `kept_` are the parser's own (never
// written), those above are the trial's. Trials run by the thousand at every syntax error,
// so starting one copies nothing and a reused one keeps its buffer.
class TrialStack {
  static constexpr std::size_t kTypicalPushes = 16;

 public:
  explicit TrialStack(const std::vector<int>& base) : base_(&base), kept_(base.size()) {}
  // Starts over from `from`, reusing this stack's buffer.
  void reset_to(const TrialStack& from) {
    base_ = from.base_;
    kept_ = from.kept_;
    if (own_.capacity() < kTypicalPushes) own_.reserve(kTypicalPushes);
    own_.assign(from.own_.begin(), from.own_.end());
  }
  std::size_t size() const { return kept_ + own_.size(); }
  int back() const { return own_.empty() ? (*base_)[kept_ - 1] : own_.back(); }
  void push(int state) { own_.push_back(state); }
  void pop(std::size_t n) {
    if (n <= own_.size()) {
      own_.resize(own_.size() - n);
    } else {
      kept_ -= n - own_.size();
      own_.clear();
    }
  }

 private:
  const std::vector<int>* base_;
  std::size_t kept_;
  std::vector<int> own_;
};

// Shifts `symbol` onto `stack` after the reductions it calls for; false on an error entry.
bool shift_symbol(const GrammarView& g, TrialStack& stack, int symbol) {
  for (int steps = 0; steps < kMaxStackDepth; ++steps) {
    TableAction a = g.action(stack.back(), symbol);
    if (a.kind == TableAction::kShift) {
      stack.push(a.target);
      return true;
    }
    if (a.kind == TableAction::kError) return false;
    int pops = g.pop_count(a.target);
    if (pops >= static_cast<int>(stack.size())) return false;
    stack.pop(static_cast<std::size_t>(pops));
    int next = g.goto_state(stack.back(), g.lhs(a.target));
    if (next < 0) return false;
    stack.push(next);
  }
  return false;
}

// The stack after reading `string`, when every terminal of it shifts.
bool read_string(const GrammarView& g, TrialStack& stack, const std::vector<int>& string) {
  for (int t : string)
    if (!shift_symbol(g, stack, t)) return false;
  return true;
}

// Whether `symbol` shifts on `stack` (left as it was), with `scratch` as the trial's buffer.
bool can_shift_on(const GrammarView& g, const TrialStack& stack, int symbol, TrialStack& scratch) {
  TableAction first = g.action(stack.back(), symbol);
  if (first.kind != TableAction::kReduce) return first.kind == TableAction::kShift;
  scratch.reset_to(stack);
  return shift_symbol(g, scratch, symbol);
}

int classify_on(const GrammarView& g, const TrialStack& stack, const RawToken& t, TrialStack& scratch) {
  if (t.symbol == kTokName && t.keyword != 0 && can_shift_on(g, stack, t.keyword, scratch)) return t.keyword;
  return t.symbol;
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
  TrialStack trial(stack);
  TrialStack scratch(stack);
  return can_shift_on(g, trial, symbol, scratch);
}

int classify_token(const GrammarView& g, const std::vector<int>& stack, const RawToken& t) {
  TrialStack trial(stack);
  TrialStack scratch(stack);
  return classify_on(g, trial, t, scratch);
}

namespace {

constexpr int kLeadingTerminals = 1;  // terminals an insertion may read before its last piece

// The trial buffers of one search level: the stack after a piece, and the scratch of the
// trial that follows it. Kept across the candidates so that trials allocate nothing.
struct SearchLevel {
  explicit SearchLevel(const std::vector<int>& base) : after(base), scratch(base) {}
  TrialStack after;
  TrialStack scratch;
};

// The cheapest string, costing less than `bound`, after which `target` shifts: a last piece
// (a terminal or a nonterminal's cheapest string), after up to kLeadingTerminals terminals
// that the parser can take. Sets `found` and lowers `bound` when it finds one.
void search_insertion(const GrammarView& g, const std::vector<Candidate>& pieces,
                      const TrialStack& stack, const RawToken& target, std::vector<int>& prefix,
                      int cost, int depth, std::vector<SearchLevel>& levels, int& bound,
                      std::vector<int>& found) {
  SearchLevel& level = levels[static_cast<std::size_t>(depth)];
  for (const Candidate& c : pieces) {
    if (cost + c.cost >= bound) continue;
    // Most pieces fail on their first terminal: no trial for those.
    if (g.action(stack.back(), c.string[0]).kind == TableAction::kError) continue;
    level.after.reset_to(stack);
    if (!read_string(g, level.after, c.string) ||
        !can_shift_on(g, level.after, classify_on(g, level.after, target, level.scratch), level.scratch)) {
      continue;
    }
    bound = cost + c.cost;
    found = prefix;
    found.insert(found.end(), c.string.begin(), c.string.end());
  }
  if (depth >= kLeadingTerminals) return;
  for (const Candidate& c : pieces) {
    if (c.string.size() != 1 || cost + c.cost >= bound) continue;
    if (g.action(stack.back(), c.string[0]).kind == TableAction::kError) continue;
    level.after.reset_to(stack);
    if (!read_string(g, level.after, c.string)) continue;
    prefix.push_back(c.string[0]);
    search_insertion(g, pieces, level.after, target, prefix, cost + c.cost, depth + 1, levels, bound, found);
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
  const TrialStack start(stack);
  std::vector<SearchLevel> levels(kLeadingTerminals + 1, SearchLevel(stack));
  // Insertion: the bad token shifts after the string.
  int bound = best.cost;
  search_insertion(g, pieces, start, bad, prefix, 0, 0, levels, bound, found);
  if (bound < best.cost) best = Repair{Repair::kInsert, found, bound};
  // Replacement: the next token shifts after the string that stands for the bad one.
  if (deletable && next.symbol != 0) {
    const int removal = g.delete_cost(bad.symbol);
    bound = best.cost - removal;
    found.clear();
    if (bound > 0) search_insertion(g, pieces, start, next, prefix, 0, 0, levels, bound, found);
    if (!found.empty() && removal + bound < best.cost) {
      best = Repair{Repair::kReplace, found, removal + bound};
    }
  }
  return best.kind == Repair::kNone ? Repair{} : best;
}

}  // namespace qor::host
