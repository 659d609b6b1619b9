// The grammar walk of the statement coverage test: the grammar source read with the parser
// generator's reader, the choices and aliases in it, the path from a statement down to an
// alternative, and the text of a statement along such a path.
#include "coverage_grammar.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

namespace coverage_test {

namespace {
const std::string kSource = QOR_SOURCE_DIR;
constexpr int kTokenClassCount = 19;  // ENDJB .. RESERVED5 lead the keyword table
constexpr int kRangeAction = 20;      // {20:low[,high]}: the next number lies in [low, high]
}  // namespace



bool is_keyword(const GrammarIndex& g, const gg::BodySymbol& s) {
  if (s.kind != gg::BodySymbol::kTerminal || s.index <= kTokenClassCount) return false;
  const std::string& text = g.grammar.terminals[static_cast<std::size_t>(s.index - 1)];
  return std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_';
}

const std::string& terminal_text(const GrammarIndex& g, int index) {
  return g.grammar.terminals[static_cast<std::size_t>(index - 1)];
}

GrammarIndex read_grammar() {
  GrammarIndex g;
  std::string error;
  const bool read = gg::read_grammar_source(kSource + "/src/parse/grammar/tovarin.grammar", g.grammar, error);
  EXPECT_TRUE(read) << error;
  const std::size_t n = g.grammar.nonterminals.size();
  for (std::size_t k = 0; k < n; ++k) g.nonterminal[g.grammar.nonterminals[k]] = static_cast<int>(k);
  g.productions.resize(n);
  for (std::size_t p = 0; p < g.grammar.productions.size(); ++p)
    g.productions[static_cast<std::size_t>(g.grammar.productions[p].lhs)].push_back(static_cast<int>(p));
  constexpr std::size_t kUnknown = 1000000;
  g.shortest.assign(n, kUnknown);
  for (bool changed = true; changed;) {
    changed = false;
    for (const gg::Production& p : g.grammar.productions) {
      std::size_t length = 0;
      for (const gg::BodySymbol& s : p.body) {
        if (s.kind == gg::BodySymbol::kTerminal) ++length;
        if (s.kind == gg::BodySymbol::kNonterminal) length += g.shortest[static_cast<std::size_t>(s.index)];
      }
      std::size_t& best = g.shortest[static_cast<std::size_t>(p.lhs)];
      if (length < best) {
        best = length;
        changed = true;
      }
    }
  }
  g.reaches.resize(n);
  for (const gg::Production& p : g.grammar.productions)
    for (const gg::BodySymbol& s : p.body)
      if (s.kind == gg::BodySymbol::kNonterminal) g.reaches[static_cast<std::size_t>(p.lhs)].insert(s.index);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = 0; k < n; ++k) {
      std::set<int> more = g.reaches[k];
      for (int r : g.reaches[k]) more.insert(g.reaches[static_cast<std::size_t>(r)].begin(), g.reaches[static_cast<std::size_t>(r)].end());
      if (more.size() != g.reaches[k].size()) {
        g.reaches[k] = std::move(more);
        changed = true;
      }
    }
  }
  return g;
}

bool derives(const GrammarIndex& g, int from, int to) {
  return from == to || g.reaches[static_cast<std::size_t>(from)].count(to) != 0;
}

bool is_nullable(const GrammarIndex& g, int nonterminal) { return g.shortest[static_cast<std::size_t>(nonterminal)] == 0; }

// A choice: a rule with several alternatives, at least one of them led by a keyword.
bool is_choice(const GrammarIndex& g, int nonterminal) {
  const std::vector<int>& alternatives = g.productions[static_cast<std::size_t>(nonterminal)];
  if (alternatives.size() < 2) return false;
  for (int p : alternatives) {
    for (const gg::BodySymbol& s : g.grammar.productions[static_cast<std::size_t>(p)].body) {
      if (s.kind == gg::BodySymbol::kAction) continue;
      if (is_keyword(g, s)) return true;
      break;
    }
  }
  return false;
}

// Two alternatives are aliases when they differ only in keywords: same actions, same other
// symbols. The first of a set is its primary.
bool are_aliases(const GrammarIndex& g, int p, int q) {
  const auto& a = g.grammar.productions[static_cast<std::size_t>(p)].body;
  const auto& b = g.grammar.productions[static_cast<std::size_t>(q)].body;
  if (a.size() != b.size()) return false;
  bool keyword_differs = false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].kind != b[k].kind) return false;
    if (a[k].index == b[k].index) continue;
    if (!is_keyword(g, a[k]) || !is_keyword(g, b[k])) return false;
    keyword_differs = true;
  }
  return keyword_differs;
}

// The keywords in which the alias `q` of `p` differs from it, as typed (without "$").
std::pair<std::string, std::string> differing_keywords(const GrammarIndex& g, int p, int q) {
  const auto& a = g.grammar.productions[static_cast<std::size_t>(p)].body;
  const auto& b = g.grammar.productions[static_cast<std::size_t>(q)].body;
  auto typed = [&](int index) {
    std::string text = terminal_text(g, index);
    if (text.size() > 1 && text.back() == '$') text.pop_back();
    return text;
  };
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
    if (a[k].index != b[k].index) return {typed(a[k].index), typed(b[k].index)};
  return {};
}

// `text` with the first whole word `from` replaced by `to`.
std::string replace_word(std::string text, const std::string& from, const std::string& to) {
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
    const bool starts = at == 0 || !is_word(text[at - 1]);
    const bool ends = at + from.size() == text.size() || !is_word(text[at + from.size()]);
    if (starts && ends) return text.replace(at, from.size(), to);
  }
  return text;
}

// The readable name of an alternative: "rule: SYMBOL SYMBOL ..." without its actions.
std::string production_key(const GrammarIndex& g, int p) {
  const gg::Production& production = g.grammar.productions[static_cast<std::size_t>(p)];
  std::string key = g.grammar.nonterminals[static_cast<std::size_t>(production.lhs)] + ":";
  for (const gg::BodySymbol& s : production.body) {
    if (s.kind == gg::BodySymbol::kAction) continue;
    key += " " + (s.kind == gg::BodySymbol::kTerminal ? terminal_text(g, s.index)
                                                      : g.grammar.nonterminals[static_cast<std::size_t>(s.index)]);
  }
  return key;
}

// ---- texts of cases ----------------------------------------------------------------------------


// The path from `from` down to the alternative `target` of `goal`. A list that may be empty is
// followed through its recursive alternative, so the elements the statement's fill gives stay.
std::vector<PathStep> path_to(const GrammarIndex& g, int from, int goal, int target) {
  std::vector<PathStep> path;
  int at = from;
  std::set<int> visited;
  while (at != goal) {
    if (!visited.insert(at).second) return {};
    int chosen = -1, child = -1;
    for (int p : g.productions[static_cast<std::size_t>(at)]) {
      const auto& body = g.grammar.productions[static_cast<std::size_t>(p)].body;
      int reach = -1;
      bool recursive = false;
      for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k].kind != gg::BodySymbol::kNonterminal) continue;
        if (body[k].index == at) recursive = true;
        else if (body[k].index == goal || (reach < 0 && derives(g, body[k].index, goal) && !visited.count(body[k].index)))
          reach = static_cast<int>(k);  // the goal itself, else the first part that leads to it
      }
      if (reach < 0) continue;
      const bool prefer = recursive && is_nullable(g, at);
      if (chosen < 0 || prefer) {
        chosen = p;
        child = reach;
      }
      if (prefer) break;
    }
    if (chosen < 0) return {};
    path.push_back({at, chosen, child});
    at = g.grammar.productions[static_cast<std::size_t>(chosen)].body[static_cast<std::size_t>(child)].index;
  }
  path.push_back({goal, target, -1});
  return path;
}

namespace {

class TextWriter {
 public:
  TextWriter(const GrammarIndex& g, const CoverageRule& entry) : g_(g), entry_(entry) {}

  // The text of `nonterminal`; on the path it follows `path` from `depth`, and at the cut
  // (when `cut` is a step of the path) it drops what the case adds.
  std::string write(int nonterminal, const std::vector<PathStep>& path, std::size_t depth, std::size_t cut) {
    words_.clear();
    expand(nonterminal, path, depth, cut);
    std::string text;
    for (const std::string& w : words_) {
      if (w.empty()) continue;
      if (!text.empty()) text += ' ';
      text += w;
    }
    return text;
  }

 private:
  void expand(int nonterminal, const std::vector<PathStep>& path, std::size_t depth, std::size_t cut) {
    const bool on_path = depth < path.size() && path[depth].nonterminal == nonterminal;
    if (on_path && depth == cut) {
      // The base of the case: a nullable part is left empty; a list keeps only its fill.
      if (!path_has_recursion(path[depth])) return;
      fill_or_shortest(nonterminal, parent_of(path, depth));
      return;
    }
    if (!on_path) {
      fill_or_shortest(nonterminal, parent_of(path, depth));
      return;
    }
    const PathStep& step = path[depth];
    const auto& body = g_.grammar.productions[static_cast<std::size_t>(step.production)].body;
    for (std::size_t k = 0; k < body.size(); ++k) {
      const gg::BodySymbol& s = body[k];
      if (static_cast<int>(k) == step.child) {
        expand(s.index, path, depth + 1, cut);
      } else if (s.kind == gg::BodySymbol::kNonterminal && s.index == nonterminal) {
        fill_or_shortest(nonterminal, step.production);  // the earlier elements of a list
      } else {
        emit(s, step.production);
      }
    }
  }

  static int parent_of(const std::vector<PathStep>& path, std::size_t depth) {
    return depth > 0 && depth <= path.size() ? path[depth - 1].production : -1;
  }

  bool path_has_recursion(const PathStep& step) const {
    for (const gg::BodySymbol& s : g_.grammar.productions[static_cast<std::size_t>(step.production)].body)
      if (s.kind == gg::BodySymbol::kNonterminal && s.index == step.nonterminal) return true;
    return false;
  }

  // `parent` is the alternative the nonterminal stands in (-1: none).
  void fill_or_shortest(int nonterminal, int parent) {
    const std::string& name = g_.grammar.nonterminals[static_cast<std::size_t>(nonterminal)];
    if (parent >= 0) {
      if (auto it = entry_.fills.find(production_key(g_, parent) + " > " + name); it != entry_.fills.end()) {
        words_.push_back(it->second);
        return;
      }
    }
    if (auto it = entry_.fills.find(name); it != entry_.fills.end()) {
      words_.push_back(it->second);
      return;
    }
    if (name == "number" || name == "constant" || name == "constant_or_missing" || name == "signed") {
      words_.push_back(number_text(true));
      return;
    }
    for (int p : g_.productions[static_cast<std::size_t>(nonterminal)]) {
      std::size_t length = 0;
      for (const gg::BodySymbol& s : g_.grammar.productions[static_cast<std::size_t>(p)].body) {
        if (s.kind == gg::BodySymbol::kTerminal) ++length;
        if (s.kind == gg::BodySymbol::kNonterminal) length += g_.shortest[static_cast<std::size_t>(s.index)];
      }
      if (length != g_.shortest[static_cast<std::size_t>(nonterminal)]) continue;
      for (const gg::BodySymbol& s : g_.grammar.productions[static_cast<std::size_t>(p)].body) emit(s, p);
      return;
    }
  }

  void emit(const gg::BodySymbol& s, int production) {
    if (s.kind == gg::BodySymbol::kAction) {
      const gg::Action& action = g_.grammar.actions[static_cast<std::size_t>(s.index)];
      if (action.kind == kRangeAction && !action.args.empty()) {
        low_ = action.args[0];
        high_ = action.args.size() > 1 ? action.args[1] : low_ - 1;
        ranged_ = true;
      }
      return;
    }
    if (s.kind == gg::BodySymbol::kNonterminal) {
      fill_or_shortest(s.index, production);
      return;
    }
    const std::string& text = terminal_text(g_, s.index);
    if (text == "NAMEX" || text == "VLITERAL") words_.push_back(entry_.name);
    else if (text == "INT") words_.push_back(number_text(false));
    else if (text == "NBR") words_.push_back(number_text(true));
    else if (text == "QS") words_.push_back("'d'");
    else if (text == "MISSING") words_.push_back(".");
    else if (is_keyword(g_, s)) words_.push_back(text.back() == '$' ? text.substr(0, text.size() - 1) : text);
    else words_.push_back(text);
  }

  // A value the grammar's range check takes: inside [low, high], the next whole number above
  // `low` when there is no upper bound, 2 when there is no range.
  std::string number_text(bool fraction) {
    double value = 2;
    if (ranged_) {
      const bool bounded = high_ >= low_;
      if (bounded && high_ == low_) value = low_;
      else if (bounded && fraction && high_ - low_ <= 1) value = (low_ + high_) / 2.0;
      else value = bounded ? std::min(low_ + 1.0, static_cast<double>(high_)) : low_ + 1.0;
    }
    ranged_ = false;
    std::ostringstream out;
    out << value;
    return out.str();
  }

  const GrammarIndex& g_;
  const CoverageRule& entry_;
  std::vector<std::string> words_;
  bool ranged_ = false;
  int low_ = 0, high_ = 0;
};

}  // namespace

std::string write_case_text(const GrammarIndex& g, const CoverageRule& entry, int statement, const std::vector<PathStep>& path,
                            std::size_t cut) {
  TextWriter writer(g, entry);
  return writer.write(statement, path, 0, cut);
}

}  // namespace coverage_test
