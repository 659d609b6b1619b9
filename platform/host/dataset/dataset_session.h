// The data-set service's state for the current runtime: its libraries, the data sets, record
// views and format instances that the module holds handles of, and the reporting of failures
// as messages of catalog 910. Handles are checked against these tables before use, so a stale
// or foreign handle gets a failed status instead of a crash.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dataset/data_set_names.h"
#include "dataset/input_data_set.h"
#include "dataset/output_data_set.h"
#include "dataset/record_view.h"

struct HostRuntime;

namespace qor::host::dataset {

struct DataSetSession {
  LibraryRegistry libraries;
  DataSetStatus library_error;  // a bad --lib assignment, reported at the first open
  std::recursive_mutex mutex;   // format instances are made and released from any thread
  std::map<void*, std::unique_ptr<InputDataSet>> inputs;    // key: the handle
  std::map<void*, std::unique_ptr<OutputDataSet>> outputs;  // key: the handle
  std::map<void*, std::unique_ptr<RecordView>> views;
  std::set<FormatInstance*> formats;
  std::vector<std::unique_ptr<DataSetRequest>> requests;  // output requests made for the parser
  // The CSV files the step's outputs name, each with the statement that names it (its place
  // among the step's statements).
  std::vector<std::pair<std::size_t, std::filesystem::path>> step_outputs;
  // The files the runner writes at the end of the run (--json, --html): option, path. No
  // output data set may be written to one of them.
  std::vector<std::pair<std::string, std::filesystem::path>> run_outputs;

  ~DataSetSession();
};

// Called, under the session's mutex, after every change of `inputs` or `views`: a thread's
// remembered handle look-up is used only while no such change came after it.
void note_handle_tables_changed();

// The session of the current runtime (kept as the runtime's state of this service area).
DataSetSession& dataset_session();

// Sets the libraries of `rt`'s session from its configuration (the service installer).
void configure_dataset_session(HostRuntime* rt);

// The run's output file (its option and path) that an output data set `out` would write over
// with its CSV or side file; "" when none.
DataSetStatus check_against_run_outputs(const DataSetSession& session, const OutputDataSet& out);

// Checks an output that a statement names before the step runs: its library, its files (not an
// input of the step, not a folder, not a --json or --html file), that its folder can be written,
// and that no other output of the step names it. Success records it as one of the step's outputs.
DataSetStatus check_output_target(DataSetSession& session, std::string_view name);

// True when the data set `name` is one that an output of the step names (check_output_target
// recorded it): the step would read what it replaces.
bool is_step_output(DataSetSession& session, std::string_view name);

// Issues the message of a failed status (catalog 910, its arguments as texts).
void report_data_set_failure(const DataSetStatus& status);

// Closes an output into place and issues the note of its name, size and path, or the
// message of the failure.
void finish_output_data_set(OutputDataSet& out);

InputDataSet* find_input(void* handle);
OutputDataSet* find_output(void* handle);
RecordView* find_view(void* handle);

// Opens an input data set into the session; null after the message.
InputDataSet* open_session_input(std::string_view name);

// At the end of a step: keeps (step status below 1000) or discards every output still open,
// and closes every input.
void end_dataset_step(HostRuntime* rt);

}  // namespace qor::host::dataset
