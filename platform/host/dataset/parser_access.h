// What the statement parser needs of data sets named in statements: opening them by name
// (DATA= for reading, OUT= and BLUP= for writing), the default of a direction, and the names
// and types of their variables (index 0 = the first variable). The parser's data-set access
// record is made of these five routines.
#pragma once

#include <string>

struct HostRuntime;

namespace qor::host::dataset {

inline constexpr int kDirectionInput = 1;
inline constexpr int kDirectionOutput = 2;
inline constexpr int kDirectionSecondaryInput = 3;

// Direction 1: the opened input data set (its handle). Direction 2: a DataSetRequest naming
// the output, for host_create_output_data_set. Direction 3: a DataSetRequest naming an input
// that host_open_data_set opens later. Null after the message when the name breaks the naming
// rule, the input cannot be read, or data-set options are given.
void* parser_open_data_set(HostRuntime* rt, const std::string& name, const std::string& options, int direction);

// No default input; the default output is DATAn in the default library (the first n whose
// file does not exist yet).
void* parser_default_data_set(HostRuntime* rt, int direction);

int parser_variable_count(void* data_set);
std::string parser_variable_name(void* data_set, int index);
bool parser_variable_is_numeric(void* data_set, int index);
// The line and text of the first value that is not a number of a character variable read
// from the data; false when there is none.
bool parser_variable_first_text(void* data_set, int index, long* line, std::string* value);

// Makes these routines the statement parser's data-set access (the service installer calls it).
void install_parser_access();

}  // namespace qor::host::dataset
