// The names of the statement records' slots and option bits, from the grammar's %names
// section: checked against the actions of the rules that write each record, then written as
// the C++ header of constants the statement readers use.
#pragma once

#include <string>

#include "grammar_source.h"

namespace grammargen {

// Fails (false, `error` naming the line) when a name or number is given twice in a record,
// or when a named slot or bit is written by no action reachable from the record's rules.
bool check_record_names(const Grammar& g, std::string& error);

// Writes the header: one namespace per record under statement_names, kSlotName and kBitName
// constants in it. False when the file cannot be written.
bool write_record_names(const std::string& path, const Grammar& g);

}  // namespace grammargen
