// The output files of a run (--json, --html) checked against what the run reads, before any
// step runs: an output may not be the program file, a data set of the data folder or of a
// --lib folder (its CSV file or side file), or the other output. Files are compared by
// device and inode when they exist (links and other spellings of a path are seen through),
// else by their resolved paths.
#pragma once

#include <string>

#include "command_line.h"

// Empty when every output may be written; otherwise the sentence that says which input an
// output would replace.
std::string find_output_conflict(const RunnerArguments& args);
