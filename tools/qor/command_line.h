// The runner's command line: qor run PROGRAM [--data DIR] [--lib NAME=DIR]...
// [--option NAME=VALUE]... [--json FILE] [--html FILE] [--module PATH] [--dump levels]; qor info
// [--module PATH]; qor parse PROGRAM.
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
  std::string dump;  // --dump levels: print the levels of every BY group
};

// Parses argv; returns false with a sentence on `error` for a usage error.
bool parse_command_line(int argc, char** argv, RunnerArguments* args, std::string* error);

extern const char kUsage[];
