// Writes a whole output file without ever leaving it half written: the text goes to a
// temporary file in the same folder, which is renamed over the target only once it is
// complete. Used for the JSON and HTML files at the end of a run.
#pragma once

#include <string>

namespace qor::tables {

// Writes `text` as the file `path`. An existing regular file (or the file a link points to)
// is replaced whole, keeping its permissions; a device or pipe is written in place. False with
// a sentence on `error` (the path and the system's reason) when the text could not be written;
// the target is then as it was and no temporary file is left.
bool replace_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace qor::tables
