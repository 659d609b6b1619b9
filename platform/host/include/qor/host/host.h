// The stand-in host runtime's public face, for the runner, the other stand-in services and
// tests: create a runtime from a configuration, run procedure steps, read back statuses and
// messages, and the test switches (failing allocation, injectable clock).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "qor/abi/host_interface.h"
#include "qor/host/test_signal.h"

struct HostRuntime;

// Thrown by the host to end a step (a non-zero step status); caught by host_run_step.
// It never escapes the host's step loop.
struct HostStepEnd {
  int status;
};

struct HostConfig {
  std::string data_dir;                                          // --data: the input data folder
  std::vector<std::pair<std::string, std::string>> libraries;   // --lib NAME=DIR
  std::vector<std::pair<std::string, std::string>> options;     // OPTIONS / --option NAME=VALUE
  std::string json_path;                                         // --json FILE (table output)
  std::string html_path;                                         // --html FILE (table output)
  std::string lib_dir;       // the runner's lib/ folder: the only place libraries load from
  std::string scratch_root;  // parent of the private utility-file folder (default $TMPDIR or /tmp)
  std::ostream* log = nullptr;  // NOTE/WARNING/ERROR lines and traces (default std::cerr)
  std::ostream* out = nullptr;  // tables (default std::cout)
  std::function<double()> clock;  // seconds; default the wall clock (tests inject a fixed one)
  // --progress: messages of severity PROGRESS (set-up phases, optimizer iterations) go to the
  // log as notes when they happen, with the seconds since the step began; they are not kept
  // with the step's messages. Off: they are dropped.
  bool progress = false;
};

// One procedure step of a program: the procedure name, the statements after it (the
// procedure statement's options first), and the line where the step starts.
struct HostStep {
  std::string procedure;
  std::string text;
  int line = 0;
  // Line in the program file of each statement of `text`, the PROC statement first; messages
  // issued while a statement is read name its line. Empty: lines unknown.
  std::vector<int> statement_lines;
  // Line and column (characters from 1) in the program file of the first character of each
  // statement of `text`, of the PROC statement's options first; a character the parser refuses
  // is named by its own line and column. Empty: positions unknown.
  std::vector<std::pair<int, int>> statement_starts = {};
};

// A message as the host issued it (kept for tests and for the runner's summary).
struct IssuedMessage {
  int message_set;
  int number;
  std::string severity;  // "NOTE", "WARNING", "ERROR"
  std::string text;      // formatted, without the severity prefix
};

using ProcedureMain = int (*)();

struct StepResult {
  int status;         // the step status: the highest raised during the step
  bool ended_by_host;  // the step was ended by a non-zero status (or a host fault)
  int statements_read = 0;  // statements the parser began to read, the procedure statement first
};

// Creates the runtime and makes it the current one (one at a time per process). Every
// registered service installer runs. Returns null with a message on `error` when the
// configuration is not usable (an unknown option, a bad value).
HostRuntime* host_create_runtime(const HostConfig& config, std::string* error);
void host_destroy_runtime(HostRuntime* runtime);

// The current runtime (null when none exists). Host services reach their state through it.
HostRuntime* host_current_runtime();

// The interface record to hand to a module's mcn_main.
HostInterface* host_interface(HostRuntime* runtime);
const HostConfig& host_config(HostRuntime* runtime);

// Runs one step through the procedure main: links a fresh procedure context, catches the
// host's end of step, runs the registered clean-up exactly once, releases the step's
// memory, pools, utility files and reports closures still alive.
StepResult host_run_step(HostRuntime* runtime, const HostStep& step, ProcedureMain main);

// The step being run (null outside a step): the parser reads its statements from here.
const HostStep* host_current_step(HostRuntime* runtime);

// The input data set that the current or last step named in its statements ("" when none).
const std::string& host_step_data_set(HostRuntime* runtime);

// Highest step status of every step run so far.
int host_worst_status(HostRuntime* runtime);

// Calls of host_after_sweep so far: the module makes one after every pivot of its sweep.
std::int64_t host_after_sweep_count(HostRuntime* runtime);

// Sets a host system option (THREADS, NOTHREADS, CPUCOUNT=, VALIDVARNAME=, DEBUG=) or a
// numeric test option ("_NAME=value"; "." or empty sets it missing).
// Returns false with a message on `error` for an unknown option or a bad value.
bool host_set_option(HostRuntime* runtime, const std::string& name, const std::string& value,
                     std::string* error);

// The value of the numeric test option `name` ("_NAME", any case); NaN when it is absent or
// missing. For host services that tests steer (the matrix extension's element limit).
double host_test_option(HostRuntime* runtime, const std::string& name);

// Ends the current step with `status` (> 0): runs the clean-up, then throws HostStepEnd.
// For host services; with 0 it only returns.
void host_end_step(int status);

// Messages issued so far, and how many had no catalog text (a test failure).
const std::vector<IssuedMessage>& host_issued_messages(HostRuntime* runtime);
// The messages issued since the last call (or since the start), which the runtime then
// forgets: a reader that keeps the log elsewhere (the runner's table output) takes them as
// they come, so that a long step's messages are not held twice.
std::vector<IssuedMessage> host_take_issued_messages(HostRuntime* runtime);
int host_missing_text_count(HostRuntime* runtime);
void host_clear_messages(HostRuntime* runtime);

// Malformed rows of the catalog files (bad numbers, unknown severity, no text, a message
// defined twice); empty when every row is sound.
std::vector<std::string> host_catalog_problems();

// Memory ran out in the runner's work for the step that ended last (its tables, its files):
// the step's out-of-memory message, unless the step gave it already.
void host_report_out_of_memory(HostRuntime* runtime);

// Test switch: the n-th allocation from now (1 = the next one) fails; 0 turns it off.
void host_fail_nth_allocation(HostRuntime* runtime, long n);

// Closures alive now, and faults seen (freeing an unknown or already freed closure).
std::size_t host_live_closure_count(HostRuntime* runtime);
int host_closure_fault_count(HostRuntime* runtime);
// The routine behind a closure (for host services that call back into the module).
HostRoutine host_closure_routine(void* closure);

// A stop of the run by a signal (the runner's SIGTERM, SIGINT and SIGHUP): waits for a data
// set's replacement under way to finish and holds off any later one, then removes the run's
// temporary files, utility files and utility folder. The process must end after it: nothing
// is released. Called once, from the thread that took the signal.
void host_stop_run();
// True once host_stop_run has begun.
bool host_run_is_stopping();
// When a stop has begun, waits for it to end the process; else returns at once.
void host_wait_for_stop();
// Test switch (QOR_TEST_SIGNAL_AT): the process sends itself `signal` when the run first
// reaches `point`.
void host_set_test_signal(TestSignalPoint point, int signal);

// The folder under which the run keeps its scratch files: the configuration's scratch root,
// else $TMPDIR (an absolute path), else /tmp.
std::string host_scratch_root(HostRuntime* runtime);

// Utility files alive now and the private folder they live in (empty before the first).
std::size_t host_live_utility_file_count(HostRuntime* runtime);
std::string host_utility_folder(HostRuntime* runtime);

// Streams of the runtime: the log (messages, notes, traces) and the table output.
std::ostream& host_log_stream(HostRuntime* runtime);
std::ostream& host_table_stream(HostRuntime* runtime);

// Per-runtime state of a host service area, made on first use and destroyed with the runtime:
//   auto& files = host_service_state<DatasetState>(rt);
std::shared_ptr<void>& host_service_state_cell(HostRuntime* runtime, std::type_index type);
template <typename T>
T& host_service_state(HostRuntime* runtime) {
  std::shared_ptr<void>& cell = host_service_state_cell(runtime, std::type_index(typeid(T)));
  if (!cell) cell = std::make_shared<T>();
  return *static_cast<T*>(cell.get());
}

// Adds a routine run at the end of every step, after the step's clean-up and before the
// host releases the step's memory (services close what they opened for the step).
void host_on_step_end(HostRuntime* runtime, std::function<void(HostRuntime*)> routine);
