// Benchmarks of the report tables on a stand-in host: rows per second of the streamed
// IterHistory table, a ClassLevels table of one CLASS variable with many levels, and a
// CovParms table of many TYPE=UN groups (the L L' products included).
#include <benchmark/benchmark.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "host/module_globals.h"
#include "state/proc_state.h"
#include "host/host_ops.h"
#include "parse/statements/statement_records.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "qor/host/host.h"
#include "qor/host/tables/table_host.h"

namespace {

namespace qt = qor::tables;

// A host runtime, a table system and a procedure state with its label buffers.
struct BenchHost {
  // The runtime's configuration receives the addresses of these streams. The destructor body
  // destroys the runtime before any member goes away, so the streams outlive it.
  std::ostringstream log, out;
  HostRuntime* runtime = nullptr;
  qt::TableSystem system{qt::TableSystemOptions{}};
  ProcState state{};
  OutputSession session{};
  ParameterBlock block{};
  std::vector<char> label = std::vector<char>(400, ' ');

  // The order matters: the runtime and its interface are installed first, the table system is made
  // active next, and the session is opened last, on a state that already has its buffers, block
  // and pool.
  BenchHost() {
    HostConfig config;
    config.log = &log;
    config.out = &out;
    std::string error;
    runtime = host_create_runtime(config, &error);
    install_module_globals(host_interface(runtime), nullptr);
    qt::activate_table_system(&system);
    system.begin_step("TOVARIN");
    system.begin_by_group(std::nullopt);
    // Runs before set_option_defaults, whose values it would otherwise erase.
    std::memset(&state, 0, sizeof state);
    set_option_defaults(state.options, state.work);
    state.work.text_buffers[0] = label.data();
    state.work.text_capacity = static_cast<int>(label.size());
    state.work.parameter_block = &block;
    state.work.output_session = &session;
    state.work.group_pool = host_create_pool(0, 1024, 0x1002, 0);
    open_output_session(&session, &state);
  }
  // The step ends while the table system is still active, and the pool is destroyed while the
  // runtime that served it still exists.
  ~BenchHost() {
    system.end_step(0);
    host_destroy_pool(state.work.group_pool);
    qt::activate_table_system(nullptr);
    host_destroy_runtime(runtime);
  }
};

// All calls write to one table that stays open until end_table. The call before the loop keeps the
// opening work out of the timing, and its output is not counted as an item.
void iteration_history_rows(benchmark::State& bench) {
  BenchHost host;
  OptimizerCounters counters{};
  OptimizerState library{};
  library.counters = &counters;
  host.state.work.bridge.state = &library;
  write_iteration_history(host.state.fit_context());
  for (auto _ : bench) {
    // Each pass advances the iteration number and lowers the objective by 0.5, so the rows differ:
    // after four passes the objective is -2.
    ++host.block.shown_iteration;
    host.block.objective_value -= 0.5;
    write_iteration_history(host.state.fit_context());
  }
  end_table(&host.session);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(iteration_history_rows);

void class_levels_table(benchmark::State& bench) {
  const int levels = static_cast<int>(bench.range(0));
  std::vector<std::string> texts;
  for (int i = 0; i < levels; ++i) {
    std::string text = "level" + std::to_string(i);
    // Pads each text to the display width of 16: "level7" gets ten blanks. The text must not
    // exceed 16 characters, or the unsigned subtraction would wrap; "level1999" has nine.
    texts.push_back(text + std::string(16 - text.size(), ' '));
  }
  std::vector<char*> pointers;
  // Pointers are taken in a second loop because push_back can reallocate the vector and move the
  // strings, which may invalidate addresses taken earlier.
  for (auto& text : texts) pointers.push_back(text.data());
  VariableDescriptor variable{};
  std::memcpy(variable.name, "id", 2);
  variable.name_length = 2;
  ClassVariable id{};
  id.descriptor = &variable;
  id.level_count = levels;
  id.level_texts = pointers.data();
  id.display_width = 16;
  DesignDescription design{};
  design.class_count = 1;
  design.classes = &id;
  BenchHost host;
  host.state.work.levelization.design = &design;
  // Set after BenchHost is built, as its constructor fills in the option defaults.
  host.state.options.maxclprint = 0;
  for (auto _ : bench) write_class_levels_table(host.state.options, host.state.work);
  // One iteration writes the whole table, so the item count is levels per iteration.
  bench.SetItemsProcessed(bench.iterations() * levels);
}
BENCHMARK(class_levels_table)->Arg(100)->Arg(2000);

void cov_parms_table(benchmark::State& bench) {
  const int groups = static_cast<int>(bench.range(0));
  // A symmetric block of order 2 has 2 * 3 / 2 = 3 distinct parameters, hence three names and
  // params_per_group = 3.
  const char* const names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)"};
  // Every parameter is 1. Read as a lower factor L with rows (1, 0) and (1, 1), a group gives L L'
  // entries 1, 1 and 2.
  std::vector<double> current(static_cast<std::size_t>(3 * groups), 1.0), second(current.size());
  RandomStatement un{};
  un.type = kCovUn;
  GroupTerm un_term{};
  un_term.block_order = 2;
  un_term.group_count = groups;
  un_term.params_per_group = 3;
  un_term.param_total = 3 * groups;
  un_term.param_names = names;
  // The term and covparm_work share this array, while covparm_values gets a separate one of equal
  // length. 1000 groups need 3000 values in each.
  un_term.values = current.data();
  BenchHost host;
  host.state.options.random_statements = &un;
  host.state.options.random_statement_count = 1;
  host.state.work.random_terms = &un_term;
  host.state.work.covparm_work = current.data();
  host.state.results.covparm_values = second.data();
  // Has to agree with the array lengths and with param_total of the single term.
  host.state.work.param_count = 3 * groups;
  host.state.work.label_widths[3] = 8;
  for (auto _ : bench) write_cov_parms_table(host.state.fit_context());
  bench.SetItemsProcessed(bench.iterations() * 3 * groups);
}
BENCHMARK(cov_parms_table)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
