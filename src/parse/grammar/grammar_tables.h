// The compiled statement grammar: tables T1..T15 with their entry counts, generated at
// build time from tovarin.grammar by tools/grammargen.
#pragma once

#include <cstdint>

struct GrammarTables {
  const void* tables[15];  // T1..T15
  uint32_t entries[15];    // element count of each table
  int32_t state_count;     // parser states (rows of the packed T4)
};

// The module's compiled grammar (constant data).
const GrammarTables& grammar_tables();
