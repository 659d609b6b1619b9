// The grammar walk of the statement coverage test (see coverage_grammar.cpp), and where each
// statement goes in a step.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "grammar_source.h"

namespace coverage_test {

namespace gg = grammargen;

// Where a statement goes in a step, and the text its parts take when a case does not pass
// through them. The data set `cov` (fixtures/coverage.csv) has BY variable g, subject s, CLASS
// candidates a (2 levels), b (3 levels) and t (time), covariate x, response y, weight w and
// the character variable c, and n, a CLASS candidate whose levels 100, 9 and 10 appear in that
// order and are most frequent in the order 9, 100, 10; `parms` holds two covariance parameters.
struct CoverageRule {
  std::string rule;   // the statement's rule in the grammar
  std::string frame;  // the step; "{}" is where the statement goes
  std::string plain;  // the statement as it stands when no case passes through it
  // nonterminal -> text, instead of its shortest form; "rule: SYMBOLS > nonterminal" fills the
  // nonterminal only inside that alternative.
  std::map<std::string, std::string> fills;
  std::string name;   // a name where the grammar takes any name
};

// Test names show the statement, not the bytes of the record.
inline void PrintTo(const CoverageRule& entry, std::ostream* os) { *os << entry.rule; }

// ---- the grammar -----------------------------------------------------------------------------
struct GrammarIndex {
  gg::Grammar grammar;
  std::map<std::string, int> nonterminal;      // name -> number
  std::vector<std::vector<int>> productions;   // per nonterminal, in source order
  std::vector<std::size_t> shortest;           // per nonterminal: fewest terminals it derives
  std::vector<std::set<int>> reaches;          // per nonterminal: nonterminals it derives
};

// One step of the path from the statement to the case: at `nonterminal` the alternative
// `production` is taken and the path goes on through its symbol `child` (-1 at the case).
struct PathStep {
  int nonterminal;
  int production;
  int child;
};

GrammarIndex read_grammar();
bool is_keyword(const GrammarIndex& g, const gg::BodySymbol& s);
const std::string& terminal_text(const GrammarIndex& g, int index);
bool derives(const GrammarIndex& g, int from, int to);
bool is_nullable(const GrammarIndex& g, int nonterminal);
bool is_choice(const GrammarIndex& g, int nonterminal);
bool are_aliases(const GrammarIndex& g, int p, int q);
std::pair<std::string, std::string> differing_keywords(const GrammarIndex& g, int p, int q);
std::string replace_word(std::string text, const std::string& from, const std::string& to);
std::string production_key(const GrammarIndex& g, int p);
std::vector<PathStep> path_to(const GrammarIndex& g, int from, int goal, int target);
// The statement's text along `path`; at a cut before the path's end, without what the case adds.
std::string write_case_text(const GrammarIndex& g, const CoverageRule& entry, int statement, const std::vector<PathStep>& path,
                            std::size_t cut);

}  // namespace coverage_test
