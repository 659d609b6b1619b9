// The output files of a run (--json, --html) checked before any step runs: an output may not
// be the program file, a data set of the data folder or of a --lib folder (its CSV file or
// side file, existing or not), or the other output, and it must be writable (not a folder, in
// a folder that exists and may be written). Files are compared by device and inode when they
// exist (links and other spellings of a path are seen through), else by their resolved paths.
#pragma once

#include <string>

#include "command_line.h"

// Empty when every output may be written; otherwise the sentence that says which input an
// output would replace, or why it cannot be written.
std::string find_output_conflict(const RunnerArguments& args);
