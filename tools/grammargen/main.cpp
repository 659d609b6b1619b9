// grammargen: reads the statement grammar, builds its LALR(1) automaton and writes the
// compiled tables as C++, and the names of the statement records' slots and bits as a header.
// Any conflict, or a name that no action of its record writes, fails the run (and the build).
//   grammargen GRAMMAR OUTPUT.cpp [NAMES.h]
#include <cstdio>
#include <string>

#include "grammar_source.h"
#include "lalr_automaton.h"
#include "record_names.h"
#include "table_writer.h"

int main(int argc, char** argv) {
  using namespace grammargen;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: grammargen GRAMMAR OUTPUT.cpp [NAMES.h]\n");
    return 64;
  }
  Grammar g;
  std::string error;
  if (!read_grammar_source(argv[1], g, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (!check_record_names(g, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  ExpandedGrammar x = expand_grammar(g);
  Automaton a = build_automaton(g, x);
  if (!a.conflicts.empty()) {
    for (const std::string& c : a.conflicts) std::fprintf(stderr, "%s: conflict: %s\n", argv[1], c.c_str());
    std::fprintf(stderr, "%s: %zu conflicts; the grammar is not LALR(1)\n", argv[1], a.conflicts.size());
    return 1;
  }
  CompiledTables t;
  if (!compile_tables(g, x, a, t, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (!write_tables_source(argv[2], t, a.state_count)) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  if (argc == 4 && !write_record_names(argv[3], g)) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("grammargen: %zu productions, %zu actions, %d states, T4 %zu entries, no conflicts\n",
              x.lhs.size(), g.actions.size(), a.state_count, t.t4.size());
  return 0;
}
