// The words that begin a statement, and the options of the statements that read effect lists
// (aliases included), as the grammar has them: a name that is not found but is one of these
// most likely lacks the semicolon before it, or the slash before the options. The statement
// coverage test checks both lists against the grammar.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>

namespace misplaced_words {

// PROC, RUN and QUIT are the program's own words, read before the statement parser.
inline constexpr std::array<std::string_view, 23> kStatementWords = {
    "PROC",     "TOVARIN", "BY",       "CLASS",       "CLASSES",   "ID",     "WEIGHT", "WEIGHTS",
    "MODEL",    "RANDOM",  "REPEATED", "TEST",        "LSMEANS",   "LSMEAN", "ESTIMATE", "CONTRAST",
    "PARMS",    "OUTPUT",  "PERFORMANCE", "NLOPTIONS", "EFFECT",   "RUN",    "QUIT"};

struct StatementOptions {
  std::string_view statement;  // the primary keyword
  std::initializer_list<std::string_view> options;
};

inline const StatementOptions kStatementOptions[] = {
    {"MODEL", {"NOINT", "SOLUTION", "S", "CL", "ALPHA", "ZETA", "DDFM", "DF", "DDF"}},
    {"RANDOM", {"TYPE", "SUBJECT", "SUB", "GROUP", "GRP", "SOLUTION", "S", "CL", "NOFULLZ", "ALPHA"}},
    {"REPEATED", {"TYPE", "SUBJECT", "SUB", "GROUP", "GRP", "R", "RC", "RCI", "RCORR", "RI"}},
    {"TEST", {"HTYPE", "E", "EST", "E3", "EIII", "DF", "CHISQ"}},
    {"LSMEANS",
     {"E", "EST", "DIFF", "DIFFS", "PDIFF", "CL", "ALPHA", "SINGULAR", "EPSILON", "DF", "SLICE", "COV", "CORR"}},
    {"ESTIMATE",
     {"E", "EST", "CL", "LOWER", "LOWERTAILED", "UPPER", "UPPERTAILED", "SINGULAR", "EPSILON", "DIVISOR", "DF", "ALPHA",
      "SUBJECT", "SUB", "GROUP", "GRP"}},
    {"CONTRAST", {"E", "EST", "CHISQ", "SINGULAR", "EPSILON", "DF", "SUBJECT", "SUB", "GROUP", "GRP"}},
};

}  // namespace misplaced_words
