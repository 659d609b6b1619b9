// Writes a whole output file without ever leaving it half written: the text goes to a
// temporary file in the same folder, which is renamed over the target only once it is
// complete. Used for the JSON and HTML files at the end of a run.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qor::tables {

// Writes a file's whole text to the descriptor it is given: 0, or the errno of its failure.
using FileWriter = std::function<int(int fd)>;

// Writes every byte of `text` to `fd`: 0, or the errno of the failure.
int write_all(int fd, std::string_view text);

// Writes `text` as the file `path`. An existing regular file (or the file a link points to)
// is replaced whole, keeping its permissions; a device or pipe is written in place. False with
// a sentence on `error` (the path and the system's reason) when the text could not be written;
// the target is then as it was and no temporary file is left.
bool replace_file(const std::string& path, const std::string& text, std::string* error);
// The same with the text written by `write` (a text too long to hold in memory at once).
bool replace_file(const std::string& path, const FileWriter& write, std::string* error);

}  // namespace qor::tables
