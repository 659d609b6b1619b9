// Scripted neighbours (see scripted_neighbours.h).
#include "scripted_neighbours.h"

#include "host/host_session.h"
#include "qor/host/host.h"
#include "qor/host/op_registry.h"
#include "state/proc_state.h"

namespace {

// The script in force and the log are shared by all the functions below, so one script at a time
// can be active; install_script replaces both.
NeighbourScript g_script;
std::string g_log;
// Counted down by next_by_group and read by run_data_pass to work out which group it is in.
int g_groups_left = 0;
PerformanceRecord g_performance;
// Only the address matters: it makes the output request non-null, and nothing here reads through
// it.
char g_output_request;
PrintOptions g_print_options;
// The state of the running step, which the procedure main links to its context, for the
// hook of a neighbour that takes only parts of it (null outside a step).
ProcState* step_state() {
  HostProcedureContext* context = host_procedure_context();
  return context != nullptr ? static_cast<ProcState*>(context->proc_state) : nullptr;
}

// Logs before calling the hook, so the name is in the log even when the hook ends the step. The
// hook fires on an exact match with one logged word, such as "out1".
void note(const char* what) {
  if (!g_log.empty()) g_log += ' ';
  g_log += what;
  if (g_script.hook && g_script.hook_at == what) g_script.hook(step_state());
}

void create_parse_context() { note("ctx"); }

// The defaults go in first so that the script's values override them; the note comes last so that
// a hook at "parse" finds the options already stored.
void parse_statements(StepOptions& options, GroupWork& work, StepStatus&) {
  set_option_defaults(options, work);
  options.noprint = g_script.noprint;
  options.noinfo = g_script.noinfo;
  options.nofit = g_script.nofit;
  options.blup = g_script.blup;
  options.has_constructed_effects = g_script.constructed;
  g_print_options = PrintOptions{};
  g_print_options.simple = g_script.simple;
  options.print_options = &g_print_options;
  // The levelize_only flag lives in the performance record, so either setting has to supply one.
  if (g_script.performance || g_script.levelize_only) {
    g_performance = PerformanceRecord{};
    g_performance.levelize_only = g_script.levelize_only;
    options.performance = &g_performance;
  }
  if (g_script.output) options.output_request = reinterpret_cast<OutputRequest*>(&g_output_request);
  note("parse");
}

// The raised status and the returned result are independent: a script can raise a status and still
// answer kReady.
SetupResult setup_by_group(const StepOptions&, GroupWork&, GroupResults&, StepStatus& status) {
  note("setup");
  raise_step_status(status, g_script.setup_raises);
  return g_script.setup_result;
}

PassResult run_data_pass(const StepOptions&, GroupWork&, GroupResults& results) {
  results.obs_read = g_script.obs_read;
  // With groups = 3, the first fetch leaves 2, giving group 1; the second leaves 1, giving group
  // 2. If usable_from_group is 2, group 1 reports no used observations and group 2 reports
  // obs_used.
  const int group = g_script.groups - g_groups_left;  // from 1: next_by_group has counted it
  results.obs_used = group >= g_script.usable_from_group ? g_script.obs_used : 0;
  note("pass");
  return g_script.pass_result;
}

int alloc_inference_work(const StepOptions&, GroupWork&) { note("alloc"); return 0; }
FitOutcome fit_model(ProcState*) { note("fit"); return g_script.fit_result; }
int write_model_info(const StepOptions&, GroupWork&) { note("info"); return 0; }
int write_class_levels(const StepOptions&, GroupWork&) { note("class"); return 0; }
int write_nobs(const StepOptions&, GroupWork&, const GroupResults&) { note("nobs"); return 0; }
int write_dimensions(const StepOptions&, GroupWork&) { note("dims"); return 0; }
int write_simple(const StepOptions&, GroupWork&, const GroupResults&) { note("simple"); return 0; }
int write_results(const StepOptions&, GroupWork&, GroupResults&, StepStatus&) { note("results"); return 0; }
int write_timing(const StepOptions&, GroupWork&) { note("timing"); return 0; }
int write_output(const StepOptions&, GroupWork&, const GroupResults&, StepStatus&, int with_fit) {
  note(with_fit ? "out1" : "out0");
  return 0;
}
void write_constructed(TableManager*, DesignDescription*) { note("ce"); }
DesignDescription* fixed_design(const GroupWork&) { return nullptr; }
int create_output_manager(GroupWork&, void*) { note("om"); return 0; }
int close_output_manager(const GroupWork&) { note("close_om"); return 0; }
void release_levelization(LevelizationContext* c, int) {
  note("release_lev");
  c->data_access = nullptr;
}

// The entries are matched by position. Several share a signature, write_model_info and
// write_class_levels among them, so swapping those would still compile.
const ProcedureNeighbours kScripted = {
    &create_parse_context, &parse_statements, &setup_by_group, &run_data_pass,
    &alloc_inference_work, &fit_model, &write_model_info, &write_class_levels,
    &write_nobs, &write_dimensions, &write_simple, &write_results,
    &write_timing, &write_output, &write_constructed, &fixed_design,
    &create_output_manager, &close_output_manager, &release_levelization,
};

// For groups = 2 the answers are 1, 1, 0; further calls keep answering 0 as the count goes below
// zero.
std::int32_t next_by_group(void*) { return g_groups_left-- > 0 ? 1 : 0; }

// Only a zero status is logged; any other goes to host_end_step without a log entry.
std::int32_t set_step_status(std::int32_t status, std::int32_t) {
  if (status == 0) {
    note("status0");
    return 0;
  }
  host_end_step(status);
  return status;
}

void close_data_set(void*, std::int32_t) { note("close_data"); }

}  // namespace

// Keeps a copy of the script, so the caller's may change afterwards without effect.
void install_script(HostRuntime* rt, const NeighbourScript& script) {
  g_script = script;
  g_log.clear();
  g_groups_left = script.groups;
  set_procedure_neighbours(&kScripted);
  namespace op = qor::host::op;
  host_register_op<op::host_next_by_group>(rt, &next_by_group);
  host_register_op<op::host_set_step_status>(rt, &set_step_status);
  host_register_op<op::host_close_data_set>(rt, &close_data_set);
}

// Refers to the live log: later calls extend it and install_script clears it, so copy it to keep a
// snapshot.
const std::string& script_log() { return g_log; }
