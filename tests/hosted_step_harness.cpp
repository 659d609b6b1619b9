// The hosted step shared by the set-up and constructed-effect tests (see hosted_step_harness.h).
#include "hosted_step_harness.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "entry/procedure_main.h"
#include "host/host_ops.h"
#include "host/module_globals.h"
#include "mme/spill_record.h"
#include "qor/host/host.h"
#include "state/proc_state.h"

namespace hosted_test {
namespace {

// Answers each call with a skip, so no estimates come out of a group whatever its data holds.
FitOutcome no_fit(ProcState*) { return FitOutcome::kSkipGroup; }
int no_output_data_set(const StepOptions&, GroupWork&, const GroupResults&, StepStatus&, int) { return 0; }

}  // namespace

// Takes the neighbours by value, so the four replacements below override the caller's own entries
// without changing the caller's copy.
HostedStepResult run_hosted_step(ProcedureNeighbours neighbours, const std::string& csv, const std::string& statements,
                                 const std::string& options, const std::string& tag) {
  HostedStepResult run;
  neighbours.fit_model = &no_fit;
  neighbours.write_output_data_set = &no_output_data_set;
  neighbours.create_output_manager = [](GroupWork&, void*) { return 0; };
  neighbours.close_output_manager = [](const GroupWork&) { return 0; };
  // This registers the address of a parameter, which dies on return; the reset to null at the end
  // keeps a later step from calling through a dangling pointer.
  set_procedure_neighbours(&neighbours);

  // The process id keeps test processes running at once apart: tag "setup" in process 412 gives
  // qor_setup_tests_412.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qor_" + tag + "_tests_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream closes at the end of this statement, so the data is on disk before the step
  // opens it.
  std::ofstream(dir / "obs.csv") << csv;
  std::ostringstream log;
  HostConfig config;
  config.data_dir = dir.string();
  config.log = &log;
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  install_module_globals(host_interface(runtime), nullptr);
  // What the step left open when it ended, before the host deletes it.
  host_on_step_end(runtime, [&run](HostRuntime* rt) { run.utility_files_left = host_live_utility_file_count(rt); });
  run.status = host_run_step(runtime, HostStep{"TOVARIN", "data=obs " + options + "; " + statements, 1, {}}, &run_procedure).status;
  // Messages are copied out while the runtime that recorded them still exists.
  for (const IssuedMessage& m : host_issued_messages(runtime)) run.messages.emplace_back(m.message_set, m.number);
  run.log = log.str();
  host_destroy_runtime(runtime);
  std::filesystem::remove_all(dir);
  set_procedure_neighbours(nullptr);
  return run;
}

// Judged from the status alone, not from the entry count.
bool SpillRecordCopy::has_entries() const { return spill_status_has_entries(status); }

std::vector<SpillRecordCopy> read_spill_records(GroupWork& work, void* handle, std::int64_t count) {
  std::vector<SpillRecordCopy> out;
  if (handle == nullptr) return out;
  host_reset_utility_file(handle, 0);
  // With pq = 5 each record gets 7 slots, room for five entries and the trailing pair.
  const std::size_t width = static_cast<std::size_t>(work.pq) + 2;
  for (std::int64_t i = 0; i < count; ++i) {
    SpillRecordCopy r;
    r.indexes.resize(width);
    r.values.resize(width);
    r.status = read_spill_record(work, handle, &r.entries, r.indexes.data(), r.values.data());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace hosted_test
