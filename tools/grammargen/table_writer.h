// Turns the grammar and its automaton into the fifteen compiled tables T1..T15 and writes
// them as a C++ source that defines grammar_tables() for the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grammar_source.h"
#include "lalr_automaton.h"

namespace grammargen {

struct CompiledTables {
  std::vector<int16_t> t1, t4, t5, t7, t8;
  std::vector<uint16_t> t2, t3, t6, t10, t11, t14, t15;
  std::vector<uint8_t> t9, t12, t13;
};

// Fails (false, `error` set) when a table value does not fit its 16-bit element.
bool compile_tables(const Grammar& g, const ExpandedGrammar& x, const Automaton& a,
                    CompiledTables& out, std::string& error);

// Writes the C++ source defining grammar_tables(); false when the file cannot be written.
bool write_tables_source(const std::string& path, const CompiledTables& t, int state_count);

}  // namespace grammargen
