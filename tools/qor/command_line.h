// The runner's command line: qor run PROGRAM [--data DIR] [--lib NAME=DIR]...
// [--option NAME=VALUE]... [--json FILE] [--html FILE] [--module PATH] [--page-width N]
// [--dump levels|setup] [--progress]; qor parse PROGRAM; qor info; qor --version; qor help.
//
// Test hooks are not options: they come from the environment (read_test_hooks), so that the
// usage shows only what a user needs.
//   QOR_TEST_FAIL_TABLE_OP=N         the Nth table operation of the run fails
//   QOR_TEST_FAIL_TABLE_OP_ID=ID     every table operation with this id fails
//   QOR_TEST_FAIL_TABLE_STATUS=S     the status those failures return: negative, or "benign"
//   QOR_TEST_FIXED_CLOCK=SECONDS     the host's clock always reads SECONDS (golden listings)
//   QOR_TEST_CLOCK_STEP=SECONDS      the host's clock moves on SECONDS at each reading (from 0,
//                                    or from QOR_TEST_FIXED_CLOCK): time that depends only on
//                                    how often the run reads it (the progress notes' spacing)
//   QOR_TEST_FAIL_ALLOCATION=N       the Nth host allocation of the run fails (memory pools and
//                                    allocator requests, counted from the first step on)
//   QOR_TEST_SIGNAL_AT=POINT:SIGNAL  the run sends itself SIGNAL (KILL, TERM, INT or HUP) when it
//                                    first reaches POINT (utility-file, before-renames,
//                                    between-renames, after-renames)
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qor/host/test_signal.h"

inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoInput = 66;

struct RunnerArguments {
  std::string command;  // run, info, parse, help, version
  std::string program;
  std::string data_dir;
  std::vector<std::pair<std::string, std::string>> libraries;
  std::vector<std::pair<std::string, std::string>> options;
  std::string json_path;
  std::string html_path;
  std::string module_path;
  int page_width = 120;                  // listing page width (20 to 10000)
  long long fail_table_operation = 0;    // test hook: the Nth table operation fails (0: off)
  int fail_table_operation_id = 0;       // test hook: every table operation with this id fails
  int fail_table_status = -1;            // test hook: the status they return (negative or benign)
  bool fixed_clock = false;              // test hook: the clock reads fixed_seconds
  long fail_allocation = 0;              // test hook: the Nth host allocation fails (0: off)
  double fixed_seconds = 0;
  double clock_step = 0;                 // test hook: seconds the clock moves on at each reading (0: off)
  TestSignalPoint signal_point = TestSignalPoint::kNone;  // test hook: where the run signals itself
  int signal_number = 0;                 // test hook: the signal it sends
  bool show_state = false;               // qor parse --state: the statements as read, as JSON
  bool progress = false;                 // --progress: set-up phases and iterations on stderr
  std::string dump;                      // --dump levels: print the levels of every BY group
};

// Parses argv; returns false with a sentence on `error` for a usage error. `qor --help`,
// `qor help` and `--help` after a command give the command "help".
bool parse_command_line(int argc, char** argv, RunnerArguments* args, std::string* error);

// A library folder (--data DIR, --lib NAME=DIR) that names a file, such as --data
// data/cake.csv: a sentence saying what to give instead, else empty. A folder that does not
// exist is left to the step that reads from it.
std::string library_file_problem(const RunnerArguments& args);

// Reads the test hooks from the environment through `lookup` (getenv in the runner); false
// with a sentence on `error` when one is set to a value it does not take.
using EnvironmentLookup = const char* (*)(const char* name);
bool read_test_hooks(EnvironmentLookup lookup, RunnerArguments* args, std::string* error);

extern const char kUsage[];
