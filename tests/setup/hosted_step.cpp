// The hosted step of the set-up tests (see hosted_step.h): the procedure main runs with its
// real neighbours, except that the set-up and the data pass are wrapped to copy their results
// out, the fit is left out and the output manager is not made.
#include "hosted_step.h"

#include "entry/procedure_neighbours.h"
#include "hosted_step_harness.h"
#include "mme/cov_parameter_layout.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"
#include "qor/host/host.h"
#include "state/proc_state.h"

namespace setup_test {
namespace {

// The wrappers below have no parameter for the test's results, so they reach them through this
// pointer. It points at the local of run_step and is valid only during that call, so only one step
// may run at a time.
StepRun* g_run = nullptr;
bool g_all_records = false;
OutputRequest g_output_stand_in{};


void parse_and_keep_all_records(StepOptions& options, GroupWork& work, StepStatus& status) {
  default_procedure_neighbours().parse_statements(options, work, status);
  if (g_all_records && options.output_request == nullptr) options.output_request = &g_output_stand_in;
}

// The layout counts random columns from 0, while the equations put the p fixed columns first: with
// p = 2, a term whose first random column is 3 starts at equation column 5.
TermCounts term_counts(const CovTermLayout& t, std::int32_t p) {
  return {t.block_order, t.subject_count, t.group_count, p + t.first_random_column, t.first_param, t.param_count};
}

// Runs the real set-up, then copies what it left in the group's work. Each call adds one entry to
// statement_terms, but only a ready group with a layout adds a snapshot, so after a skipped group
// the indexes of the two lists no longer match.
SetupResult setup_and_copy(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status) {
  const SetupResult result = default_procedure_neighbours().setup_by_group(options, work, results, status);
  std::vector<StatementTerm>& terms = g_run->statement_terms.emplace_back();
  for (std::int32_t i = 0; i < options.random_statement_count && work.random_terms != nullptr; ++i) {
    const GroupTerm& t = work.random_terms[i];
    terms.push_back({t.block_order, t.subject_count, t.group_count, t.column_count, t.params_per_group, t.param_total,
                     t.values != nullptr, t.param_names != nullptr});
  }
  if (result != SetupResult::kReady || work.cov_layout == nullptr) return result;
  GroupSnapshot g;
  const CovParameterLayout& layout = *work.cov_layout;
  g.p = work.p;
  g.q = work.q;
  g.order_c = work.order_c;
  g.subjects = work.subjects;
  g.total = work.param_count;
  g.random_params = work.random_param_count;
  g.repeated_params = work.repeated_param_count;
  g.held = work.held_count;
  g.residual_index = work.residual_param_index;
  g.derivative_count = work.optimized_param_count;
  g.noprofile = work.noprofile != 0;
  g.residual_scale = work.residual_scale;
  g.names = layout.names;
  for (const CovTermLayout& t : layout.terms) g.terms.push_back(term_counts(t, work.p));
  g.has_repeated = layout.has_repeated;
  if (layout.has_repeated) {
    const RepeatedLayout& r = layout.repeated;
    // The 0 fills first_column, since the repeated term has no random columns.
    g.repeated = {r.block_order, r.subject_count, r.group_count, 0, r.first_param, r.param_count};
  }
  for (std::int32_t k = 0; k < layout.total; ++k) g.held_flags.push_back(work.hold_flags[k]);
  // For the matrices only their presence is recorded, not their contents.
  g.has_c = work.mme_matrix != nullptr;
  g.has_xx = work.xx_matrix != nullptr;
  g.has_zz = work.zz_matrix != nullptr;
  // Also checks that the two solutions form one vector: the random part must start exactly p
  // values after the fixed part.
  g.has_rhs = work.rhs != nullptr && results.solution != nullptr && results.random_solution == results.solution + work.p;
  if (g.has_c) g.c_fixed_columns = work.mme_matrix->fixed_columns;
  g_run->groups.push_back(std::move(g));
  return result;
}

// Each record carries two extra values behind its entries in both arrays. With 3 entries, indexes
// 0 to 2 are the columns, 3 the fixed count and 4 the repeated level; values 3 and 4 are the
// response and the weight. A record without entries keeps its status and the defaults.
std::vector<Record> decode(GroupWork& work, void* handle, std::int64_t count) {
  std::vector<Record> out;
  for (const hosted_test::SpillRecordCopy& copy : hosted_test::read_spill_records(work, handle, count)) {
    Record r;
    r.status = copy.status;
    if (copy.has_entries()) {
      const std::size_t entries = static_cast<std::size_t>(copy.entries);
      r.columns.assign(copy.indexes.begin(), copy.indexes.begin() + copy.entries);
      r.values.assign(copy.values.begin(), copy.values.begin() + copy.entries);
      r.fixed_count = copy.indexes[entries];
      r.level = copy.indexes[entries + 1];
      r.response = copy.values[entries];
      r.weight = copy.values[entries + 1];
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Completes the snapshot that setup_and_copy added last, so a group's pass has to come after its
// own set-up and before the next group's. When the pass does not end as done, the snapshot stays
// with passed false.
PassResult pass_and_copy(const StepOptions& options, GroupWork& work, GroupResults& results) {
  const PassResult result = default_procedure_neighbours().run_data_pass(options, work, results);
  if (result != PassResult::kDone || g_run->groups.empty()) return result;
  GroupSnapshot& g = g_run->groups.back();
  g.passed = true;
  g.read = results.obs_read;
  g.used = results.obs_used;
  g.max_row_length = work.max_row_length;
  if (options.repeated_statement != nullptr && work.repeated_record_counts != nullptr) {
    const GroupTerm& r = work.repeated_term;
    // One count for each subject within each group: 18 subjects in 2 groups give 36. The product
    // is widened to 64 bits before multiplying.
    g.repeated_counts.assign(work.repeated_record_counts,
                             work.repeated_record_counts + static_cast<std::int64_t>(r.subject_count) * r.group_count);
  }
  // The two files are read by different counts: the usable one by the records spilled, the other
  // by all observations read.
  g.usable = decode(work, work.spill_files->usable_file, work.spill_records);
  g.all = decode(work, work.spill_files->all_file, results.obs_read);
  return result;
}

}  // namespace

StepRun run_step(const std::string& csv, const std::string& statements, bool all_records, const std::string& options) {
  StepRun run;
  g_run = &run;
  g_all_records = all_records;
  // Starts from the real neighbours and replaces three; each replacement calls the real one it
  // stands for, so the step still computes its own results.
  ProcedureNeighbours neighbours = default_procedure_neighbours();
  neighbours.parse_statements = &parse_and_keep_all_records;
  neighbours.setup_by_group = &setup_and_copy;
  neighbours.run_data_pass = &pass_and_copy;
  hosted_test::HostedStepResult step = hosted_test::run_hosted_step(neighbours, csv, statements, options, "setup");
  run.status = step.status;
  run.messages = std::move(step.messages);
  run.log = std::move(step.log);
  // Cleared before run goes out of scope, so no pointer to a dead local remains.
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
