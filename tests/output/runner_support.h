// Whole steps through the built runner for the tests of the data sets and tables that the
// output room writes: a scratch library holding the case's data, `qor run --json` on a program
// written there, the step's log and JSON document, and the data sets it wrote read back by the
// host's own reader (so numbers come back bit for bit, special missing values included).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataset/input_data_set.h"
#include "reference_file.h"

extern char** environ;

namespace output_test {

namespace fs = std::filesystem;
using nlohmann::json;
namespace qd = qor::host::dataset;

struct RunResult {
  int exit_code = -1;
  std::string log;     // standard output and standard error together
  json document;       // the --json document (null when the runner wrote none)

  // The step's status as the log states it ("ended with status N"); -1 when absent.
  int step_status() const {
    const std::string key = "ended with status ";
    const auto at = log.rfind(key);
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + key.size()));
  }
};

// A data set read back: columns by name, numbers as the host stores them.
class DataSet {
 public:
  explicit DataSet(std::unique_ptr<qd::InputDataSet> data) : data_(std::move(data)) {}
  std::int64_t rows() const { return data_->table.rows; }
  std::size_t variables() const { return data_->table.columns.size(); }
  std::string name(std::size_t k) const { return data_->table.columns[k].name; }
  bool has(const std::string& variable) const { return data_->table.find(variable) >= 0; }
  const qd::Column& column(const std::string& variable) const {
    const int k = data_->table.find(variable);
    if (k < 0) throw std::runtime_error("no variable " + variable);
    return data_->table.columns[static_cast<std::size_t>(k)];
  }
  double number(const std::string& variable, std::int64_t row) const { return column(variable).number(row); }
  // A character value without its trailing blanks.
  std::string text(const std::string& variable, std::int64_t row) const {
    std::string_view t = column(variable).text(row);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return std::string(t);
  }
  const qd::InputDataSet& raw() const { return *data_; }

 private:
  std::unique_ptr<qd::InputDataSet> data_;
};

// A scratch folder that serves as the default library of a run; removed with the object.
class Library {
 public:
  Library() {
    std::string pattern = (fs::temp_directory_path() / "qor-output-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
    path_ = pattern;
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Copies a committed data file (path from the repository root) into the library.
  void add(const std::string& relative, const std::string& member) const {
    fs::copy_file(qor::testing::source_file(relative), path_ / (member + ".csv"), fs::copy_options::overwrite_existing);
  }
  void write(const std::string& file, const std::string& text) const {
    std::ofstream(path_ / file, std::ios::binary) << text;
  }
  bool exists(const std::string& member) const { return fs::exists(path_ / (member + ".csv")); }

  // Runs the program text through `qor run PROGRAM --data LIBRARY --json FILE`.
  RunResult run(const std::string& program) const {
    write("program.qor", program);
    const fs::path json_path = path_ / "run.json";
    const fs::path log_path = path_ / "run.log";
    fs::remove(json_path);
    std::string args[] = {(fs::path(QOR_BUILD_DIR) / "bin" / "qor").string(), "run", (path_ / "program.qor").string(),
                          "--data", path_.string(), "--json", json_path.string()};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), args[6].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    RunResult result;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    std::ifstream log(log_path);
    std::ostringstream text;
    text << log.rdbuf();
    result.log = text.str();
    std::ifstream in(json_path);
    if (in) result.document = json::parse(in, nullptr, false);
    return result;
  }

  // Reads a data set the run wrote; throws when it does not exist.
  DataSet read(const std::string& member) const {
    qd::LibraryRegistry libraries;
    libraries.set_default(path_);
    std::unique_ptr<qd::InputDataSet> data;
    const qd::DataSetStatus status = qd::open_input_data_set(libraries, member, data);
    if (!status.ok()) throw std::runtime_error("cannot read data set " + member);
    return DataSet(std::move(data));
  }

 private:
  fs::path path_;
};

// The reference document of a case, tests/output/reference/<name>.
inline json read_reference(const std::string& name) {
  std::ifstream in = qor::testing::open_reference("tests/output/reference/" + name);
  return json::parse(in);
}

// The tables named `name` of the first step, one per BY group in group order.
inline std::vector<const json*> find_tables(const json& document, const std::string& name) {
  std::vector<const json*> found;
  if (!document.is_object() || !document.contains("steps") || document["steps"].empty()) return found;
  std::function<void(const json&)> walk = [&](const json& items) {
    for (const json& item : items) {
      if (item.value("kind", "") == "table" && item.value("name", "") == name) found.push_back(&item);
      if (item.contains("items")) walk(item["items"]);
    }
  };
  for (const json& group : document["steps"][0]["groups"]) walk(group["items"]);
  return found;
}

// Index of the column named `name` in a JSON table; -1 when absent.
inline int column_index(const json& table, const std::string& name) {
  const json& columns = table["columns"];
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k]["name"] == name) return static_cast<int>(k);
  }
  return -1;
}

// |a - b| within `relative` of the larger magnitude (at least 1).
inline bool near(double a, double b, double relative) {
  return std::fabs(a - b) <= relative * std::max({1.0, std::fabs(a), std::fabs(b)});
}

}  // namespace output_test
