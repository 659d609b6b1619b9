// Cost-based error repair (see error_repair.h): candidate strings are every terminal the
// parser can take and the cheapest string of every nonterminal; each is tried on a trial
// stack over the parser's own, which only holds the states a trial pushes above it.
#include "error_repair.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace qor::host {
namespace {

using namespace qor::abi;

constexpr int kMaxStackDepth = 10000;

// A parser stack for trial parses: the states below `kept_` are the parser's own (never
// written), those above are the trial's. Trials run by the thousand at every syntax error,
// so starting one copies nothing, and the states a trial pushes stay in the stack's own
// array unless it pushes more than kInline of them.
class TrialStack {
  static constexpr std::size_t kInline = 32;

 public:
  explicit TrialStack(const std::vector<int>& base) : base_(&base), kept_(base.size()) {}
  // Starts over from `from`, reusing this stack's buffers.
  void reset_to(const TrialStack& from) {
    base_ = from.base_;
    kept_ = from.kept_;
    pushed_ = from.pushed_;
    std::copy_n(from.inline_.begin(), std::min(pushed_, kInline), inline_.begin());
    spilled_.assign(from.spilled_.begin(), from.spilled_.end());
  }
  std::size_t size() const { return kept_ + pushed_; }
  int back() const {
    if (pushed_ == 0) return (*base_)[kept_ - 1];
    return pushed_ <= kInline ? inline_[pushed_ - 1] : spilled_.back();
  }
  void push(int state) {
    if (pushed_ < kInline) {
      inline_[pushed_] = state;
    } else {
      spilled_.push_back(state);
    }
    ++pushed_;
  }
  void pop(std::size_t n) {
    if (n <= pushed_) {
      pushed_ -= n;
    } else {
      kept_ -= n - pushed_;
      pushed_ = 0;
    }
    spilled_.resize(pushed_ > kInline ? pushed_ - kInline : 0);
  }

 private:
  const std::vector<int>* base_;
  std::size_t kept_;
  std::size_t pushed_ = 0;             // states of the trial: the first kInline in inline_,
  std::array<int, kInline> inline_{};  // the rest in spilled_
  std::vector<int> spilled_;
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
bool read_string(const GrammarView& g, TrialStack& stack, std::span<const int> string) {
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

// The default reductions a stack makes on any terminal without an entry of its own: the
// states they pass through, and how the walk ends. A terminal that meets no entry of its own on
// that walk follows it to its end; one that meets an entry shifts, fails, or (reducing by
// another production) leaves the walk. Most candidate strings of a repair fail on their first
// terminal after those reductions, so one walk per stack spares those trials.
class DefaultWalk {
 public:
  void build(const GrammarView& g, const TrialStack& stack, TrialStack& scratch) {
    states_.clear();
    productions_.clear();
    verdicts_.assign(static_cast<std::size_t>(g.terminal_count()) + 1, kUnknown);
    scratch.reset_to(stack);
    end_ = kCut;
    for (int steps = 0; steps < kMaxStackDepth; ++steps) {
      const int state = scratch.back();
      states_.push_back(state);
      const TableAction a = g.default_action(state);
      if (a.kind != TableAction::kReduce) {
        end_ = a.kind == TableAction::kShift ? kShifts : kFails;
        return;
      }
      productions_.push_back(a.target);
      const int pops = g.pop_count(a.target);
      if (pops >= static_cast<int>(scratch.size())) {
        end_ = kFails;
        return;
      }
      scratch.pop(static_cast<std::size_t>(pops));
      const int next = g.goto_state(scratch.back(), g.lhs(a.target));
      if (next < 0) {
        end_ = kFails;
        return;
      }
      scratch.push(next);
    }
  }
  // False when `terminal` (a terminal) cannot shift on the stack (shift_symbol would fail);
  // true when it may, and a trial decides.
  bool may_shift(const GrammarView& g, int terminal) {
    signed char& verdict = verdicts_[static_cast<std::size_t>(terminal)];
    if (verdict == kUnknown) verdict = walk(g, terminal) ? 1 : 0;
    return verdict != 0;
  }

 private:
  bool walk(const GrammarView& g, int terminal) const {
    for (std::size_t i = 0; i < states_.size(); ++i) {
      TableAction own;
      if (!g.own_action(states_[i], terminal, own)) continue;  // the default: on along the walk
      if (own.kind == TableAction::kShift) return true;
      if (own.kind == TableAction::kError) return false;
      // A reduction of its own: on along the walk when it is the default's production.
      if (i >= productions_.size() || own.target != productions_[i]) return true;
    }
    return end_ != kFails;
  }

  enum End { kFails, kShifts, kCut };
  static constexpr signed char kUnknown = -1;
  std::vector<signed char> verdicts_;  // per terminal: may_shift, once known
  std::vector<int> states_;       // the top state before each default reduction, then the last
  std::vector<int> productions_;  // the default reduction made in states_[i]
  End end_ = kCut;
};

// Terminal strings worth inserting: single terminals that may be typed, then the cheapest
// string of every nonterminal (not empty, without the end of a statement), with their costs;
// the strings are held one after the other in `symbols`.
struct Candidate {
  std::size_t begin;
  std::size_t length;
  int cost;
};
struct Candidates {
  std::vector<int> symbols;
  std::vector<Candidate> list;
  std::span<const int> string(const Candidate& c) const { return {symbols.data() + c.begin, c.length}; }
};

Candidates insertion_candidates(const GrammarView& g) {
  Candidates out;
  const int end_marker = g.terminal_count();
  std::size_t length = static_cast<std::size_t>(end_marker);
  for (int n = 1; n < g.nonterminal_count(); ++n) length += g.cheapest_string(n).size();
  out.symbols.reserve(length);
  out.list.reserve(static_cast<std::size_t>(end_marker + g.nonterminal_count()));
  for (int t = 1; t < end_marker; ++t) {
    if (t == kTokEndStatement || !g.offered(t)) continue;
    out.list.push_back({out.symbols.size(), 1, g.insert_cost(t)});
    out.symbols.push_back(t);
  }
  for (int n = 1; n < g.nonterminal_count(); ++n) {
    std::span<const std::uint16_t> s = g.cheapest_string(n);
    if (s.size() < 2) continue;  // empty, or a single terminal tried above
    bool usable = true;
    for (int t : s) usable = usable && t != kTokEndStatement && t < end_marker;
    if (!usable) continue;
    out.list.push_back({out.symbols.size(), s.size(), g.insert_cost(g.first_nonterminal() + n)});
    out.symbols.insert(out.symbols.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace

bool can_shift(const GrammarView& g, const std::vector<int>& stack, int symbol) {
  TrialStack trial(stack);
  TrialStack scratch(stack);
  return can_shift_on(g, trial, symbol, scratch);
}

std::vector<int> shiftable_terminals(const GrammarView& g, const std::vector<int>& stack) {
  TrialStack trial(stack);
  TrialStack scratch(stack);
  DefaultWalk walk;
  walk.build(g, trial, scratch);
  std::vector<int> out;
  for (int t = 1; t < g.terminal_count(); ++t)
    if (walk.may_shift(g, t) && can_shift_on(g, trial, t, scratch)) out.push_back(t);
  return out;
}

int classify_token(const GrammarView& g, const std::vector<int>& stack, const RawToken& t) {
  TrialStack trial(stack);
  TrialStack scratch(stack);
  return classify_on(g, trial, t, scratch);
}

namespace {

constexpr int kLeadingTerminals = 1;  // terminals an insertion may read before its last piece

// The trial buffers of one search level: the stack after a piece, the scratch of the trial
// that follows it, and the default walk of the level's stack. Kept across the candidates so
// that trials allocate nothing.
struct SearchLevel {
  explicit SearchLevel(const std::vector<int>& base) : after(base), scratch(base) {}
  TrialStack after;
  TrialStack scratch;
  DefaultWalk walk;
};

// The cheapest string, costing less than `bound`, after which `target` shifts: a last piece
// (a terminal or a nonterminal's cheapest string), after up to kLeadingTerminals terminals
// that the parser can take. Sets `found` and lowers `bound` when it finds one.
void search_insertion(const GrammarView& g, const Candidates& pieces,
                      const TrialStack& stack, const RawToken& target, std::vector<int>& prefix,
                      int cost, int depth, std::vector<SearchLevel>& levels, int& bound,
                      std::vector<int>& found) {
  SearchLevel& level = levels[static_cast<std::size_t>(depth)];
  level.walk.build(g, stack, level.scratch);
  for (const Candidate& c : pieces.list) {
    if (cost + c.cost >= bound) continue;
    const std::span<const int> string = pieces.string(c);
    // Most pieces fail on their first terminal: no trial for those.
    if (!level.walk.may_shift(g, string[0])) continue;
    level.after.reset_to(stack);
    if (!read_string(g, level.after, string) ||
        !can_shift_on(g, level.after, classify_on(g, level.after, target, level.scratch), level.scratch)) {
      continue;
    }
    bound = cost + c.cost;
    found = prefix;
    found.insert(found.end(), string.begin(), string.end());
  }
  if (depth >= kLeadingTerminals) return;
  for (const Candidate& c : pieces.list) {
    if (c.length != 1 || cost + c.cost >= bound) continue;
    const int terminal = pieces.symbols[c.begin];
    if (!level.walk.may_shift(g, terminal)) continue;
    level.after.reset_to(stack);
    if (!shift_symbol(g, level.after, terminal)) continue;
    prefix.push_back(terminal);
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
  const Candidates pieces = insertion_candidates(g);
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
