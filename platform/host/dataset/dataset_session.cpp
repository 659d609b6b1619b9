// Session state of the data-set service and the service's public entries for the runner and
// the parser (qor/host/dataset_service.h).

#include "dataset/dataset_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "core/runtime_internal.h"
#include "dataset/format_instance.h"
#include "qor/host/dataset_service.h"

namespace qor::host::dataset {

namespace {

// Keeps one runtime's data sets, views and format instances in tables keyed by handle, and turns
// failed statuses into messages of the data-set catalog. Configuration fills the libraries and the
// run's own output files first; statements then have their outputs checked and recorded, inputs
// are opened into the session, and the end of the step closes or drops what is left and empties
// the tables. Look-ups of inputs and views go through a per-thread memory guarded by a generation
// counter, so a change to either table must raise that counter. The host_ functions at the end
// wrap this for callers outside the namespace.
constexpr int kFirstFailingStatus = 1000;
constexpr int kStepStatusAfterError = 1012;
constexpr int kReadProgress = 30;  // progress: the data set is read

// Changes of any session's input and view tables, so that a remembered look-up can tell it
// is still valid without taking the session's mutex.
std::atomic<std::uint64_t> handle_tables_generation{0};

// The last handle a thread found in one table, with the runtime and generation it was found
// under. Every fetch of a row looks its view and data set up again, so one entry serves.
template <typename T>
struct RememberedHandle {
  // All three of runtime, generation and handle must match before `found` may be used: another
  // runtime has other tables, and after a change of the tables the pointer may be dangling.
  HostRuntime* runtime = nullptr;
  std::uint64_t generation = 0;
  void* handle = nullptr;
  T* found = nullptr;
};

// Serves both tables through a member pointer. A hit costs one atomic load and no lock; otherwise
// the table is searched under the mutex and the result replaces the thread's single entry. A
// handle that is not in the table gives null and is not remembered, so it is searched for again
// next time.
template <typename T, typename Table>
T* find_handle(Table DataSetSession::*table, RememberedHandle<T>& remembered, void* handle) {
  HostRuntime* rt = host_current_runtime();
  if (handle != nullptr && remembered.handle == handle && remembered.runtime == rt &&
      remembered.generation == handle_tables_generation.load(std::memory_order_acquire)) {
    return remembered.found;
  }
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  const auto it = (s.*table).find(handle);
  if (it == (s.*table).end()) return nullptr;
  // The generation is read while the mutex is held. Since changes to the tables are announced
  // under the same mutex, the stored number belongs to the table that was just searched.
  remembered = {rt, handle_tables_generation.load(std::memory_order_acquire), handle, it->second.get()};
  return it->second.get();
}

}  // namespace

// The counter outlives the session, so raising it here keeps a thread from using a pointer into
// this session's tables, even if a later runtime is created at the same address.
DataSetSession::~DataSetSession() { note_handle_tables_changed(); }

// One counter serves all sessions and both tables. A change in one session merely makes the others
// repeat a locked search once; it cannot make a remembered entry look valid.
void note_handle_tables_changed() { handle_tables_generation.fetch_add(1, std::memory_order_acq_rel); }

DataSetSession& dataset_session() {
  HostRuntime* rt = host_current_runtime();
  if (rt == nullptr) {
    // Made once and held by pointer, so it is never destroyed, and callers can rely on getting a
    // reference even without a runtime.
    static auto* detached = new DataSetSession;  // no runtime: nothing is ever opened in it
    return *detached;
  }
  return host_service_state<DataSetSession>(rt);
}

// Works on the session of `rt`, which need not be the current runtime. An option with an empty
// path adds no entry, and an empty data folder leaves the default library unset.
void configure_dataset_session(HostRuntime* rt) {
  DataSetSession& session = host_service_state<DataSetSession>(rt);
  const HostConfig& config = host_config(rt);
  session.run_outputs.clear();
  if (!config.json_path.empty()) session.run_outputs.emplace_back("--json", config.json_path);
  if (!config.html_path.empty()) session.run_outputs.emplace_back("--html", config.html_path);
  if (!config.data_dir.empty()) session.libraries.set_default(config.data_dir);
  for (const auto& [name, folder] : config.libraries) {
    // The assignment runs for every configured library, but only the first failure is stored. With
    // two bad ones, the user is told of the first.
    if (auto s = session.libraries.assign(name, folder); !s.ok() && session.library_error.ok()) {
      session.library_error = s;
    }
  }
}

namespace {

// Whether `a` and `b` name the same file: by device and inode when both exist, else by their
// folders (device and inode) and names in any letter case (a data set's name has none).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  const bool has_a = ::stat(a.c_str(), &sa) == 0;
  const bool has_b = ::stat(b.c_str(), &sb) == 0;
  // Device and inode see through links and different spellings of one path. This answer is final
  // when both files exist; the comparison of names below is for a file that is yet to be made.
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A bare file name has no parent path, and an empty path cannot be looked up, so the current
  // folder stands in for it.
  const auto folder = [](const std::filesystem::path& p) { return p.has_parent_path() ? p.parent_path() : "."; };
  // Reuses the two buffers for the folders. If either folder cannot be examined, the files count
  // as different. With neither file there yet, `out/A.csv` and `out/a.csv` are the same file.
  if (::stat(folder(a).c_str(), &sa) != 0 || ::stat(folder(b).c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
         fold_name(a.filename().string()) == fold_name(b.filename().string());
}

}  // namespace

// Compares both files of an output, the CSV and its side file, with each file the run itself
// writes. The first clash ends the search, and its message names the output, the path and the
// option.
DataSetStatus check_against_run_outputs(const DataSetSession& session, const OutputDataSet& out) {
  for (const auto& [option, file] : session.run_outputs) {
    for (const std::filesystem::path* target : {&out.path, &out.schema_path}) {
      if (!file.empty() && same_file(*target, file)) {
        return data_set_error(DataSetMessage::kRunOutput, {out.display_name, target->string(), option});
      }
    }
  }
  return {};
}

// Checks go from the library to the file to the folder, and the first failure is returned for the
// caller to report. The table of step outputs changes only after every check has passed, so a
// rejected name leaves earlier records as they were.
DataSetStatus check_output_target(DataSetSession& session, std::string_view name) {
  if (!session.library_error.ok()) return session.library_error;
  // Made only to be checked: nothing is written for it.
  const std::unique_ptr<OutputDataSet> probe = create_output_data_set(session.libraries, name, false);
  if (probe->state == OutputDataSet::State::kFailed) return probe->error;
  if (DataSetStatus clash = check_against_run_outputs(session, *probe); !clash.ok()) return clash;
  const std::filesystem::path folder = probe->path.has_parent_path() ? probe->path.parent_path() : ".";
  // Making a file in a folder takes both write and search permission on it, so both are asked for
  // at once.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return data_set_error(DataSetMessage::kCannotCreateOutput, {probe->display_name, std::strerror(errno)});
  }
  // The statement being read, by its place in the step: an option given again in one statement
  // replaces the data set it named before.
  const HostRuntime* rt = host_current_runtime();
  // Places count from 1, as the look-up of `named_in - 1` below shows; 0 stands for no statement,
  // or no runtime.
  const std::size_t statement = rt != nullptr ? rt->step_statements.size() : 0;
  std::lock_guard lock(session.mutex);
  auto& outputs = session.step_outputs;
  for (const auto& [named_in, earlier] : outputs) {
    // An entry from the same statement is no clash, because it is about to be replaced.
    if (named_in != statement && same_file(earlier, probe->path)) {
      // Two OUTPUT statements are one statement too many; otherwise BLUP= and OUTPUT clash.
      const bool both_output = rt != nullptr && named_in >= 1 && named_in <= rt->step_statements.size() &&
                               fold_name(rt->step_statements[named_in - 1].first) == "OUTPUT" &&
                               fold_name(rt->reading_keyword) == "OUTPUT";
      return data_set_error(both_output ? DataSetMessage::kOutputStatementsNameOne : DataSetMessage::kOutputNamedTwice,
                            {probe->display_name});
    }
  }
  // Leaves one entry per statement. With entries 1: a.csv and 3: b.csv, statement 3 naming c.csv
  // leaves 1: a.csv and 3: c.csv.
  std::erase_if(outputs, [&](const auto& output) { return output.first == statement; });
  outputs.emplace_back(statement, probe->path);
  return {};
}

// Compares the resolved files, not the names, so two names that lead to one file match. A name
// that cannot be parsed or resolved gives false without a message; reporting it is left to the
// caller.
bool is_step_output(DataSetSession& session, std::string_view name) {
  DataSetName parsed;
  std::filesystem::path path;
  if (!parse_data_set_name(name, parsed).ok() || !session.libraries.resolve(parsed, path).ok()) return false;
  std::lock_guard lock(session.mutex);
  for (const auto& output : session.step_outputs) {
    if (same_file(output.second, path)) return true;
  }
  return false;
}

// Does nothing for a success or without a current runtime, so the caller must still act on the
// status itself.
void report_data_set_failure(const DataSetStatus& status) {
  HostRuntime* rt = host_current_runtime();
  if (rt == nullptr || status.ok()) return;
  // Five texts are passed whatever the message needs, with an empty one for each argument the
  // status lacks. The pointers lead into `status.args`, which outlives the call.
  const auto arg = [&](std::size_t i) { return i < status.args.size() ? status.args[i].c_str() : ""; };
  issue_host_message(*rt, kDataSetCatalog, status.number(), arg(0), arg(1), arg(2), arg(3), arg(4));
}

// Reports the outcome itself and returns nothing; a caller learns of a failure from the runtime's
// step status. end_dataset_step relies on this to stop keeping outputs.
void finish_output_data_set(OutputDataSet& out) {
  if (auto status = close_output_data_set(out); !status.ok()) {
    report_data_set_failure(status);
    // The status is only ever raised: 4 becomes 1012, while 2000 stays.
    if (HostRuntime* rt = host_current_runtime(); rt != nullptr && rt->step_status < kStepStatusAfterError) {
      rt->step_status = kStepStatusAfterError;
    }
    return;
  }
  std::error_code ec;
  // The note shows a full path without dot segments: `out/../b.csv` in `/work` is shown as
  // `/work/b.csv`. If the path cannot be made absolute, it is shown as given.
  std::filesystem::path where = std::filesystem::absolute(out.path, ec).lexically_normal();
  if (ec) where = out.path;
  HostRuntime* rt = host_current_runtime();
  if (rt == nullptr) return;
  issue_host_message(*rt, kDataSetCatalog, static_cast<int>(DataSetMessage::kOutputWritten), out.display_name.c_str(),
                     std::to_string(out.rows).c_str(), std::to_string(out.variables.size()).c_str(),
                     where.string().c_str());
}

// The remembered entry is local to this function and to the thread, so looking up views does not
// push out the last input.
InputDataSet* find_input(void* handle) {
  thread_local RememberedHandle<InputDataSet> remembered;
  return find_handle(&DataSetSession::inputs, remembered, handle);
}

// Takes the mutex and searches on every call. As nothing about outputs is remembered, changes to
// that table need not raise the generation.
OutputDataSet* find_output(void* handle) {
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  const auto it = s.outputs.find(handle);
  return it == s.outputs.end() ? nullptr : it->second.get();
}

RecordView* find_view(void* handle) {
  thread_local RememberedHandle<RecordView> remembered;
  return find_handle(&DataSetSession::views, remembered, handle);
}

namespace {

// Notes what the user would otherwise not see: a column read under another name than its
// header's, and texts NA read as a level.
void note_how_columns_were_read(HostRuntime& rt, const InputDataSet& data_set) {
  const char* shown = data_set.display_name.c_str();
  for (std::size_t c = 0; c < data_set.table.columns.size(); ++c) {
    const Column& column = data_set.table.columns[c];
    if (!column.written_name.empty()) {
      // The message gives the column's position counted from 1. A column that was renamed and also
      // holds NA texts gets both notes.
      issue_host_message(rt, kDataSetCatalog, static_cast<int>(DataSetMessage::kNameMapped), column.written_name.c_str(),
                         std::to_string(c + 1).c_str(), shown, column.name.c_str());
    }
    if (column.na_texts > 0) {
      issue_host_message(rt, kDataSetCatalog, static_cast<int>(DataSetMessage::kTextNa), column.name.c_str(), shown,
                         std::to_string(column.na_texts).c_str());
    }
  }
}

}  // namespace

// The file is read before the mutex is taken, so other threads can use the session during a long
// read. The data set joins the table only once it has been read in full; on a failure the table
// stays unchanged.
InputDataSet* open_session_input(std::string_view name) {
  DataSetSession& s = dataset_session();
  // The stored error is not cleared, so every open of the session fails with it.
  if (!s.library_error.ok()) {
    report_data_set_failure(s.library_error);
    return nullptr;
  }
  std::unique_ptr<InputDataSet> data_set;
  if (auto status = open_input_data_set(s.libraries, name, data_set); !status.ok()) {
    report_data_set_failure(status);
    return nullptr;
  }
  // Taken before the pointer is moved into the table; the move changes the owner, not the object's
  // address.
  InputDataSet* handle = data_set.get();
  if (HostRuntime* rt = host_current_runtime()) {
    issue_host_message(*rt, kDataSetCatalog, kReadProgress, handle->display_name.c_str(),
                       std::to_string(handle->table.rows).c_str(), std::to_string(handle->table.columns.size()).c_str());
    note_how_columns_were_read(*rt, *handle);
  }
  std::lock_guard lock(s.mutex);
  // The key is the address of the header, which is what host_open_input_data_set hands out and
  // find_input expects back.
  s.inputs[&handle->header] = std::move(data_set);
  note_handle_tables_changed();
  return handle;
}

// Settles the outputs first, then empties every table for the next step. The mutex is held
// throughout, and it is recursive, so calls made from here may lock it again.
void end_dataset_step(HostRuntime* rt) {
  const int step_status = rt->step_status;
  DataSetSession& s = host_service_state<DataSetSession>(rt);
  std::lock_guard lock(s.mutex);
  for (auto& [handle, out] : s.outputs) {
    if (out->state != OutputDataSet::State::kDefining && out->state != OutputDataSet::State::kOpen) continue;
    // An output that cannot be put in place fails the step: the outputs after it are dropped.
    if (step_status < kFirstFailingStatus && rt->step_status < kFirstFailingStatus) finish_output_data_set(*out);
  }
  // Outputs not kept are discarded by their destructor (the temporary file is removed).
  s.outputs.clear();
  s.views.clear();
  s.inputs.clear();
  // One call covers both tables cleared above, as the mutex is still held.
  note_handle_tables_changed();
  s.requests.clear();
  s.step_outputs.clear();
  // The set holds plain pointers, so each instance must be released before the set is cleared.
  for (FormatInstance* instance : s.formats) release_format_instance(instance);
  s.formats.clear();
}

}  // namespace qor::host::dataset

namespace qd = qor::host::dataset;

void* host_open_input_data_set(const std::string& name) {
  qd::InputDataSet* data_set = qd::open_session_input(name);
  return data_set == nullptr ? nullptr : &data_set->header;
}

// An unknown handle gives false without a message, while names that the data set rejects are
// reported here.
bool host_set_by_variables(void* handle, const std::vector<HostByVariable>& by, bool notsorted) {
  qd::InputDataSet* data_set = qd::find_input(handle);
  if (data_set == nullptr) return false;
  std::vector<std::pair<std::string, bool>> names;
  for (const HostByVariable& v : by) names.emplace_back(v.name, v.descending);
  if (auto status = qd::set_by_variables(*data_set, names, notsorted); !status.ok()) {
    qd::report_data_set_failure(status);
    return false;
  }
  return true;
}

// Translates column numbers, counted from 1, into names and leaves the rest to
// host_set_by_variables. With three columns, 3 means `columns[2]`, while 0 and 4 are reported as
// unknown variables. All numbers are checked before any BY variable is set.
bool host_set_by_numbers(void* handle, const std::vector<HostByNumber>& by, bool notsorted) {
  qd::InputDataSet* data_set = qd::find_input(handle);
  if (data_set == nullptr) return false;
  std::vector<HostByVariable> named;
  for (const HostByNumber& v : by) {
    if (v.number < 1 || v.number > static_cast<int>(data_set->table.columns.size())) {
      qd::report_data_set_failure(
          qd::data_set_error(qd::DataSetMessage::kUnknownVariable, {std::to_string(v.number), data_set->display_name}));
      return false;
    }
    named.push_back({data_set->table.columns[static_cast<std::size_t>(v.number - 1)].name, v.descending});
  }
  return host_set_by_variables(handle, named, notsorted);
}

// A null request gives false quietly; a name that breaks the rules is reported, and the request is
// left untouched.
bool host_fill_data_set_request(const std::string& name, DataSetRequest* request) {
  if (request == nullptr) return false;
  qd::DataSetName parsed;
  if (auto status = qd::parse_data_set_name(name, parsed); !status.ok()) {
    qd::report_data_set_failure(status);
    return false;
  }
  std::memset(request->library, 0, sizeof request->library);
  std::memset(request->member, 0, sizeof request->member);
  std::memcpy(request->library, parsed.library.data(), parsed.library.size());
  std::memcpy(request->member, parsed.member.data(), parsed.member.size());
  return true;
}

namespace {

std::string catalog_text(int message_set, int number, ...) {
  const CatalogEntry* e = find_catalog_entry(message_set, number);
  if (e == nullptr) return "Message " + std::to_string(message_set) + "/" + std::to_string(number) + ".";
  va_list args;
  va_start(args, number);
  std::string text = format_host_text(e->text.data(), args, TextUse::kMessage);
  va_end(args);
  return text;
}

}  // namespace

// Uses the session of the runtime it is given, not the current one, and returns the problem as
// text instead of issuing it. Each check runs only while the status is still good, so the first
// failure is the one described. Nothing is recorded among the step's outputs.
std::string host_output_data_set_problem(HostRuntime* runtime, const std::string& name) {
  if (runtime == nullptr) return {};
  const qd::DataSetSession& s = host_service_state<qd::DataSetSession>(runtime);
  qd::DataSetStatus status = s.library_error;
  qd::DataSetName parsed;
  if (status.ok()) status = qd::parse_data_set_name(name, parsed);
  std::filesystem::path path;
  if (status.ok()) status = s.libraries.resolve(parsed, path);
  if (status.ok()) {
    // Made only to be checked: nothing is written for it.
    const std::unique_ptr<qd::OutputDataSet> probe = qd::create_output_data_set(s.libraries, name, false);
    if (probe->state != qd::OutputDataSet::State::kFailed) status = qd::check_against_run_outputs(s, *probe);
  }
  if (status.ok()) return {};
  const auto arg = [&](std::size_t i) { return i < status.args.size() ? status.args[i].c_str() : ""; };
  return catalog_text(qd::kDataSetCatalog, status.number(), arg(0), arg(1), arg(2), arg(3), arg(4));
}

// Counts table entries whatever their state, so an output that is already closed counts until the
// step's end clears the table.
int host_open_data_set_count() {
  qd::DataSetSession& s = qd::dataset_session();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.inputs.size() + s.outputs.size());
}
