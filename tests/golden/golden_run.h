// Shared by the golden tests: runs a program through the built runner (listing and JSON), reads
// a committed file, and compares a JSON document with its golden form (same shape, texts and
// integers exactly, doubles within the listing's tolerance, the path of the first difference).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tolerant_text.h"
#include "reports/capture_command.h"

namespace golden {

using Json = nlohmann::json;

inline const std::string kSource = QOR_SOURCE_DIR;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProgramRun {
  std::string listing;
  Json document;
};

// Runs `program` (relative to the source folder) over the data folder `data` (relative too);
// `environment` is prefixed to the command (for example "OPENBLAS_CORETYPE=Prescott").
inline ProgramRun run_program(const std::string& program, const std::string& data, const std::string& environment = "") {
  const std::string json =
      (std::filesystem::temp_directory_path() / ("qor_golden_" + std::to_string(::getpid()) + ".json")).string();
  const std::string command = environment + " QOR_TEST_FIXED_CLOCK=0 " + std::string(QOR_RUNNER_PATH) + " run " + kSource +
                              "/" + program + " --data " + kSource + "/" + data + " --json " + json + " 2>/dev/null";
  ProgramRun run;
  run.listing = capture_command(command).output;
  run.document = Json::parse(read_file(json), nullptr, false);
  std::filesystem::remove(json);
  return run;
}

// Same shape, same texts and integers, doubles within the listing's relative tolerance (the JSON
// holds full precision, so no printed-digit rule); `path` names the first difference.
inline void expect_same_json(const Json& actual, const Json& expected, const std::string& path) {
  if (expected.is_number_float() || (expected.is_number() && actual.is_number_float())) {
    ASSERT_TRUE(actual.is_number()) << path;
    const double a = actual.get<double>(), e = expected.get<double>();
    EXPECT_TRUE(qor::testing::printed_numbers_match(a, -1, e, -1, {})) << path << ": " << a << " vs " << e;
    return;
  }
  ASSERT_EQ(actual.type(), expected.type()) << path;
  if (expected.is_object()) {
    ASSERT_EQ(actual.size(), expected.size()) << path;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      ASSERT_TRUE(actual.contains(it.key())) << path << "." << it.key();
      expect_same_json(actual[it.key()], it.value(), path + "." + it.key());
    }
  } else if (expected.is_array()) {
    ASSERT_EQ(actual.size(), expected.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i)
      expect_same_json(actual[i], expected[i], path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(actual, expected) << path;
  }
}

}  // namespace golden
