// The grammar descriptor: a 328-byte host record built from a constant template (the
// header words below, zero elsewhere) and the addresses of the compiled tables T1..T15.
#include "parse/grammar/grammar_descriptor.h"

#include <cstring>

#include "parse/grammar/grammar_tables.h"

void fill_grammar_descriptor(qor::abi::GrammarDescriptor& d) {
  using namespace qor::abi;
  const GrammarTables& t = grammar_tables();
  std::memset(&d, 0, sizeof d);
  d.version = 1;
  d.first_nonterminal = kFirstNonterminal;
  d.terminal_count = kTerminalCount;
  d.parse_table_entries = static_cast<uint16_t>(t.entries[kT4ParseTable]);
  for (int i = 0; i < 15; ++i) d.tables[i] = t.tables[i];
  d.repair_words[0] = 127;  // the cost that marks a repair impossible
  d.repair_words[1] = 63;
  d.repair_words[2] = static_cast<uint16_t>(t.entries[kT15CheapestStrings]);
  d.repair_words[3] = 0;
  d.token_class_count = kTokenClassCount;
}
