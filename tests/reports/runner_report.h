// Runs a program through the built runner over a data folder and reads the JSON document it
// writes: the tables of the first step by name, their rows as cells, and the step's log.
// Used by the end-to-end report tests and the golden-file comparison.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "reports/capture_command.h"

namespace runner_report {

struct RunOutput {
  std::string listing;
  nlohmann::json document;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `program` is a path; the listing is the runner's standard output and error. `environment` is
// prefixed to the command (for example the test hook "QOR_TEST_FIXED_CLOCK=0").
inline RunOutput run_runner(const std::string& program, const std::string& data_dir,
                            const std::string& environment = "") {
  const std::filesystem::path json =
      std::filesystem::temp_directory_path() / ("qor_report_" + std::to_string(::getpid()) + ".json");
  std::filesystem::remove(json);
  const std::string command = environment + " " + std::string(QOR_RUNNER_PATH) + " run " + program + " --data " +
                              data_dir + " --json " + json.string() + " 2>&1";
  RunOutput out;
  out.listing = capture_command(command).output;
  out.document = nlohmann::json::parse(read_file(json), nullptr, false);
  std::filesystem::remove(json);
  return out;
}

// Runs the statements of one step over data/plots.csv of this folder.
inline RunOutput run_statements(const std::string& statements, const std::string& environment = "") {
  const std::filesystem::path program =
      std::filesystem::temp_directory_path() / ("qor_report_" + std::to_string(::getpid()) + ".qor");
  std::ofstream(program) << statements << "\n";
  RunOutput out = run_runner(program.string(), std::string(QOR_SOURCE_DIR) + "/tests/reports/data", environment);
  std::filesystem::remove(program);
  return out;
}

inline void collect_tables(const nlohmann::json& items, const std::string& name, std::vector<nlohmann::json>* out) {
  if (!items.is_array()) return;
  for (const auto& item : items) {
    if (item.value("kind", "") == "table" && item.value("name", "") == name) out->push_back(item);
    if (item.contains("items")) collect_tables(item["items"], name, out);
  }
}

// Every table of that name in the first step, in document order.
inline std::vector<nlohmann::json> tables_named(const nlohmann::json& document, const std::string& name) {
  std::vector<nlohmann::json> out;
  if (document.is_object() && document.contains("steps") && !document["steps"].empty()) {
    const auto& step = document["steps"][0];
    if (step.contains("items")) collect_tables(step["items"], name, &out);
    if (step.contains("groups")) {
      for (const auto& group : step["groups"])
        collect_tables(group.value("items", nlohmann::json::array()), name, &out);
    }
  }
  return out;
}

// The rows of the one table of that name, or an empty array when there is none.
inline nlohmann::json rows_of(const nlohmann::json& document, const std::string& name) {
  const std::vector<nlohmann::json> tables = tables_named(document, name);
  return tables.empty() ? nlohmann::json::array() : tables.front()["rows"];
}

// A cell as text: character cells trimmed of trailing blanks, numbers as JSON.
inline std::string cell_text(const nlohmann::json& cell) {
  if (cell.is_string()) {
    std::string text = cell.get<std::string>();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  return cell.dump();
}

inline bool is_missing_cell(const nlohmann::json& cell) { return cell.is_object() && cell.contains("missing"); }

}  // namespace runner_report
