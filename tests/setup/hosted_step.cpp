// The hosted step of the set-up tests (see hosted_step.h): the procedure main runs with its
// real neighbours, except that the set-up and the data pass are wrapped to copy their results
// out, the fit is left out and the output manager is not made.
#include "hosted_step.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/host_ops.h"
#include "mme/cov_parameter_layout.h"
#include "mme/spill_record.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"
#include "qor/host/host.h"

namespace setup_test {
namespace {

StepRun* g_run = nullptr;
bool g_all_records = false;
OutputRequest g_output_stand_in{};

int no_output_manager(ProcState*) { return 0; }
int no_fit(ProcState*) { return 1; }
int no_output_data_set(ProcState*, int) { return 0; }

void parse_and_keep_all_records(ProcState* state) {
  default_procedure_neighbours().parse_statements(state);
  if (g_all_records && state->options.output_request == nullptr) state->options.output_request = &g_output_stand_in;
}

TermCounts term_counts(const CovTermLayout& t, std::int32_t p) {
  return {t.block_order, t.subject_count, t.group_count, p + t.first_random_column, t.first_param, t.param_count};
}

int setup_and_copy(ProcState* state) {
  const int result = default_procedure_neighbours().setup_by_group(state);
  if (result != 0 || state->work.cov_layout == nullptr) return result;
  GroupSnapshot g;
  const CovParameterLayout& layout = *state->work.cov_layout;
  g.p = state->work.p;
  g.q = state->work.q;
  g.order_c = state->work.order_c;
  g.subjects = state->work.subjects;
  g.total = state->work.param_count;
  g.random_params = state->work.random_param_count;
  g.repeated_params = state->work.repeated_param_count;
  g.held = state->work.held_count;
  g.residual_index = state->work.residual_param_index;
  g.derivative_count = state->work.optimized_param_count;
  g.noprofile = state->work.noprofile != 0;
  g.residual_scale = state->work.residual_scale;
  g.names = layout.names;
  for (const CovTermLayout& t : layout.terms) g.terms.push_back(term_counts(t, state->work.p));
  g.has_repeated = layout.has_repeated;
  if (layout.has_repeated) {
    const RepeatedLayout& r = layout.repeated;
    g.repeated = {r.block_order, r.subject_count, r.group_count, 0, r.first_param, r.param_count};
  }
  for (std::int32_t k = 0; k < layout.total; ++k) g.held_flags.push_back(state->work.hold_flags[k]);
  g.has_c = state->work.mme_matrix != nullptr;
  g.has_xx = state->work.xx_matrix != nullptr;
  g.has_zz = state->work.zz_matrix != nullptr;
  g.has_rhs = state->work.rhs != nullptr && state->results.solution != nullptr && state->results.random_solution == state->results.solution + state->work.p;
  if (g.has_c) g.c_fixed_columns = state->work.mme_matrix->fixed_columns;
  g_run->groups.push_back(std::move(g));
  return result;
}

std::vector<Record> decode(ProcState* state, void* handle, std::int64_t count) {
  std::vector<Record> out;
  if (handle == nullptr) return out;
  host_reset_utility_file(handle, 0);
  const std::size_t width = static_cast<std::size_t>(state->work.pq) + 2;
  std::vector<std::int32_t> indexes(width);
  std::vector<double> values(width);
  for (std::int64_t i = 0; i < count; ++i) {
    std::int32_t entries = 0;
    Record r;
    r.status = read_spill_record(state, handle, &entries, indexes.data(), values.data());
    if (spill_status_has_entries(r.status)) {
      r.columns.assign(indexes.begin(), indexes.begin() + entries);
      r.values.assign(values.begin(), values.begin() + entries);
      r.fixed_count = indexes[static_cast<std::size_t>(entries)];
      r.level = indexes[static_cast<std::size_t>(entries) + 1];
      r.response = values[static_cast<std::size_t>(entries)];
      r.weight = values[static_cast<std::size_t>(entries) + 1];
    }
    out.push_back(std::move(r));
  }
  return out;
}

int pass_and_copy(ProcState* state) {
  const int result = default_procedure_neighbours().run_data_pass(state);
  if (result != 0 || g_run->groups.empty()) return result;
  GroupSnapshot& g = g_run->groups.back();
  g.passed = true;
  g.read = state->results.obs_read;
  g.used = state->results.obs_used;
  g.max_row_length = state->work.max_row_length;
  if (state->options.repeated_statement != nullptr && state->work.repeated_record_counts != nullptr) {
    const RepeatedStatement& r = *state->options.repeated_statement;
    g.repeated_counts.assign(state->work.repeated_record_counts,
                             state->work.repeated_record_counts + static_cast<std::int64_t>(r.subject_count) * r.group_count);
  }
  g.usable = decode(state, state->work.spill_files->usable_file, state->work.spill_records);
  g.all = decode(state, state->work.spill_files->all_file, state->results.obs_read);
  return result;
}

}  // namespace

StepRun run_step(const std::string& csv, const std::string& statements, bool all_records, const std::string& options) {
  StepRun run;
  g_run = &run;
  g_all_records = all_records;
  ProcedureNeighbours neighbours = default_procedure_neighbours();
  neighbours.parse_statements = &parse_and_keep_all_records;
  neighbours.setup_by_group = &setup_and_copy;
  neighbours.run_data_pass = &pass_and_copy;
  neighbours.fit_model = &no_fit;
  neighbours.write_output_data_set = &no_output_data_set;
  neighbours.create_output_manager = &no_output_manager;
  neighbours.close_output_manager = &no_output_manager;
  set_procedure_neighbours(&neighbours);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qor_setup_tests_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "obs.csv") << csv;
  std::ostringstream log;
  HostConfig config;
  config.data_dir = dir.string();
  config.log = &log;
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  install_module_globals(host_interface(runtime), nullptr);
  run.status = host_run_step(runtime, HostStep{"TOVARIN", "data=obs " + options + "; " + statements, 1}, &run_procedure).status;
  for (const IssuedMessage& m : host_issued_messages(runtime)) run.messages.emplace_back(m.message_set, m.number);
  run.log = log.str();
  host_destroy_runtime(runtime);
  std::filesystem::remove_all(dir);
  set_procedure_neighbours(nullptr);
  g_run = nullptr;
  return run;
}

bool has_message(const StepRun& run, int set, int number) {
  for (const auto& m : run.messages) {
    if (m.first == set && m.second == number) return true;
  }
  return false;
}

}  // namespace setup_test
