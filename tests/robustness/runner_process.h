// Runs the built runner `qor` as a child process in a folder of the test's own: its standard
// output and error captured apart (or output sent to a given file such as /dev/full), extra
// environment variables set, and snapshots of folders to show what a run changed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace robustness_test {

struct RunnerRun {
  int exit_status = -1;  // -1: the runner did not exit normally (a crash, a signal)
  int signal = 0;        // the signal that ended the runner, when one did
  std::string out;       // standard output (empty when sent elsewhere)
  std::string err;       // standard error
};

struct RunnerCall {
  std::vector<std::string> arguments;                        // after the runner's own name
  std::string folder;                                        // working folder of the run
  std::vector<std::pair<std::string, std::string>> environment;  // added to the test's own
  std::string stdout_path;                                   // "": captured into `out`
  std::string runner;                                        // "": the runner of this build tree
  long long address_space_bytes = 0;                         // > 0: the run's address-space limit (ulimit -v)
};

RunnerRun run_runner(const RunnerCall& call);

// Every entry below `folder` (relative path -> its bytes, or "-> target" for a link, "/" for a
// folder, "|" for a pipe or device); empty for a folder that does not exist.
std::map<std::string, std::string> snapshot(const std::string& folder);

// A fresh empty folder for one test (under the test temporary folder).
std::string fresh_folder(const std::string& name);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace robustness_test
