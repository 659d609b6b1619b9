// Helpers shared by the data-set tests: a library over the fixtures folder and a scratch
// folder that each test removes again.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dataset/data_set_names.h"

namespace dataset_test {

inline std::filesystem::path fixtures() {
  return std::filesystem::path(QOR_SOURCE_DIR) / "tests" / "dataset" / "fixtures";
}

inline qor::host::dataset::LibraryRegistry fixture_libraries() {
  qor::host::dataset::LibraryRegistry libraries;
  libraries.set_default(fixtures());
  libraries.assign("OTHER", fixtures() / "other");
  return libraries;
}

// A fresh folder below the system temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-dataset-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& file, const std::string& text) const {
    std::ofstream(path_ / file, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace dataset_test
