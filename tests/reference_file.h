// Opens the committed reference files of the tests (peer numbers, data sets, expected flags) by
// their path under the source folder, so a test reads the same file from any working folder. A
// file that does not open, or holds another count of rows than the test was written for, throws:
// a table-driven test then fails instead of passing on an empty table.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qor::testing {

// `relative` is the path from the repository root, e.g. "tests/bridge/references/x.csv".
inline std::filesystem::path source_file(const std::string& relative) {
  return std::filesystem::path(QOR_SOURCE_DIR) / relative;
}

inline std::ifstream open_reference(const std::string& relative) {
  const std::filesystem::path path = source_file(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open reference file " + path.string());
  return in;
}

// Throws unless a reference table has the count of rows the test expects; `what` names it.
inline void require_rows(std::size_t found, std::size_t expected, const std::string& what) {
  if (found != expected) {
    throw std::runtime_error(what + ": " + std::to_string(found) + " rows, expected " + std::to_string(expected));
  }
}

}  // namespace qor::testing
