// Runs one program through the built runner for the whole-step tests of the fit and reads what
// it wrote: `qor run PROGRAM --data DIR --json FILE` without a shell, the listing and log in a
// file beside it. Header-only; the tests that include it are the only users.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer_comparison.h"

extern char** environ;

namespace runner_step {

namespace fs = std::filesystem;

inline const fs::path kRunner = fs::path(QOR_BUILD_DIR) / "bin" / "qor";

struct StepRun {
  int exit_status = -1;   // the runner's; -1 when it could not run
  nlohmann::json doc;     // the --json document (discarded when none was written)
  std::string listing;    // standard output and error
};

// Writes `program` to DIR/NAME.qor and runs it against the data sets in `data_dir`.
inline StepRun run_step(const fs::path& dir, const std::string& name, const std::string& program,
                        const fs::path& data_dir) {
  const fs::path source = dir / (name + ".qor");
  const fs::path json_path = dir / (name + ".json");
  const fs::path log_path = dir / (name + ".log");
  std::ofstream(source) << program;
  std::vector<std::string> args = {kRunner.string(), "run", source.string(), "--data", data_dir.string(),
                                   "--json", json_path.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  StepRun run;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  std::ifstream in(json_path);
  run.doc = nlohmann::json::parse(in, nullptr, false);
  std::ifstream log(log_path);
  run.listing.assign(std::istreambuf_iterator<char>(log), {});
  return run;
}

// The numbers of one column of the first table of that name, in row order (NaN for a missing
// cell); empty when the table is absent.
inline std::vector<double> column_numbers(const nlohmann::json& doc, const std::string& table,
                                          const std::string& column) {
  std::vector<double> out;
  const nlohmann::json* t = find_run_table(doc, table);
  if (t == nullptr) return out;
  std::size_t c = 0;
  for (; c < (*t)["columns"].size(); ++c) {
    if ((*t)["columns"][c].value("name", "") == column) break;
  }
  for (const nlohmann::json& row : (*t)["rows"]) out.push_back(c < row.size() ? cell_number(row[c]) : NAN);
  return out;
}

// The step's log lines of one severity ("WARNING", "ERROR", "NOTE").
inline std::vector<std::string> log_lines(const nlohmann::json& doc, const std::string& severity) {
  std::vector<std::string> out;
  if (!doc.contains("steps") || doc["steps"].empty() || !doc["steps"][0].contains("log")) return out;
  for (const nlohmann::json& m : doc["steps"][0]["log"]) {
    if (m.value("severity", "") == severity) out.push_back(m.value("text", ""));
  }
  return out;
}

inline int step_status(const nlohmann::json& doc) {
  if (!doc.contains("steps") || doc["steps"].empty()) return -1;
  return doc["steps"][0].value("status", -1);
}

// A reference file of tests/fit/data (what the R scripts beside the tests wrote), parsed;
// discarded where it cannot be read.
inline nlohmann::json fit_reference(const std::string& file) {
  std::ifstream in(fs::path(QOR_SOURCE_DIR) / "tests/fit/data" / file);
  return nlohmann::json::parse(in, nullptr, false);
}

// The value `key` of the case named `name` in a reference file of the form
// {"cases": [{"case": name, key: value, ...}, ...]}; NaN where either is missing.
inline double case_value(const fs::path& file, const std::string& name, const std::string& key) {
  std::ifstream in(file);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.contains("cases")) return NAN;
  for (const nlohmann::json& c : doc["cases"]) {
    if (c.value("case", "") == name && c.contains(key) && c[key].is_number()) return c[key].get<double>();
  }
  return NAN;
}

// A test whose runs write into a folder of their own under the temporary folder, named by
// `prefix` and the process, made before each test and removed after it.
class StepFolder : public ::testing::Test {
 protected:
  explicit StepFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;

 private:
  std::string prefix_;
};

}  // namespace runner_step
