// The runner's command line: qor run PROGRAM [--data DIR] [--lib NAME=DIR]...
// [--option NAME=VALUE]... [--json FILE] [--html FILE] [--module PATH] [--page-width N] [--dump levels]
// and the test switches [--fail-table-op N] [--fail-table-op-id ID] [--fail-table-status S]
// [--fixed-clock SECONDS]; qor info [--module PATH]; qor parse PROGRAM.
#pragma once

#include <string>
#include <utility>
#include <vector>

inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoInput = 66;

struct RunnerArguments {
  std::string command;  // run, info, parse
  std::string program;
  std::string data_dir;
  std::vector<std::pair<std::string, std::string>> libraries;
  std::vector<std::pair<std::string, std::string>> options;
  std::string json_path;
  std::string html_path;
  std::string module_path;
  int page_width = 120;                  // listing page width (20 to 10000)
  long long fail_table_operation = 0;    // test: the Nth table operation fails (0: off)
  int fail_table_operation_id = 0;       // test: every table operation with this id fails
  int fail_table_status = -1;            // test: the status they return (negative or benign)
  bool fixed_clock = false;              // test: the clock reads fixed_seconds
  double fixed_seconds = 0;
  bool show_state = false;               // qor parse --state: the statements as read, as JSON
  std::string dump;                      // --dump levels: print the levels of every BY group
};

// Parses argv; returns false with a sentence on `error` for a usage error.
bool parse_command_line(int argc, char** argv, RunnerArguments* args, std::string* error);

extern const char kUsage[];
