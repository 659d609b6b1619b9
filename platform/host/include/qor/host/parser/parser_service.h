// The parser service of the stand-in host: the host operations of the statement parser
// (vector 40 and the parser settings of vector 39), how it reaches data sets, and the
// statement dump behind `qor parse`.
#pragma once

#include <iosfwd>
#include <string>

struct HostRuntime;

namespace qor::host {

// How the parser opens data sets and reads their variables. The data-set service installs
// its own access; until it does, a reader of CSV headers in the --data folder serves.
// `index` runs from 0 in data-set order; the variable number the parser stores in
// statement lists is index + 1.
struct ParserDataSetAccess {
  void* (*open)(HostRuntime* runtime, const std::string& name, const std::string& options, int direction);
  void* (*default_data_set)(HostRuntime* runtime, int direction);
  int (*variable_count)(void* data_set);
  std::string (*variable_name)(void* data_set, int index);
  bool (*variable_is_numeric)(void* data_set, int index);
  // A character variable read from the data: the line of the file and the text of its first
  // value that is not a number; false when there is none (null: no such record is kept).
  bool (*variable_first_text)(void* data_set, int index, long* line, std::string* value) = nullptr;
};
void host_set_parser_data_set_access(const ParserDataSetAccess* access);
// The data-set access the parser uses (the installed one, else the CSV-header fallback).
const ParserDataSetAccess& host_parser_data_set_access();

// With a stream set, every parsed step prints its statement nodes there and ends right
// after parsing (status 0, or the parse status after an error). Null turns it off.
void host_set_statement_dump(std::ostream* out);

// With a stream set, every step prints the procedure state and statement records as read
// (one JSON object per line) and ends right after reading its statements (status 0, or the
// status of a refused statement). Null turns it off.
void host_set_state_dump(std::ostream* out);

}  // namespace qor::host
