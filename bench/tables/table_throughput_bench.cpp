// Table throughput: a ParameterEstimates-like table (an effect name, a CLASS-like text and
// six statistics) streamed row by row through the module's protocol into the stand-in's
// document, and the listing, JSON and HTML renderings of the finished document.
#include <benchmark/benchmark.h>

#include <cstring>
#include <sstream>

#include "host/module_globals.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "qor/host/host.h"
#include "qor/host/tables/table_host.h"
#include "qor/host/tables/table_render.h"

namespace qt = qor::tables;

namespace {

// Owns the runtime for one benchmark. The streams are members because the configuration holds
// their addresses, and the destructor destroys the runtime before they go.
struct Host {
  std::ostringstream log, out;
  HostRuntime* runtime = nullptr;
  Host() {
    HostConfig config;
    config.log = &log;
    config.out = &out;
    std::string error;
    runtime = host_create_runtime(config, &error);
    install_module_globals(host_interface(runtime), nullptr);
  }
  ~Host() { host_destroy_runtime(runtime); }
};

// Writes one table of `rows` rows through the protocol into `system`.
void write_table(qt::TableSystem& system, std::int64_t rows) {
  // Made active before the session opens and reset to null at the end, so no active pointer is
  // left to a system the caller later destroys.
  qt::activate_table_system(&system);
  OutputSession session{};
  open_output_session(&session, nullptr);
  // The columns are bound to these buffers by address. Each row is sent by refilling them and then
  // adding a row, so they must stay in scope until the table ends.
  char effect[12], level[8];
  double values[6];
  begin_table(&session, "ParameterEstimates", nullptr, 234, 0);
  define_char_column(&session, "Effect", effect, 12, 236);
  define_char_column(&session, "Level", level, 8, 232);
  const char* names[6] = {"Estimate", "StdErr", "DF", "tValue", "Probt", "Lower"};
  for (int c = 0; c < 6; ++c) define_double_column(&session, names[c], &values[c], 237 + c);
  // The column list is closed after the last definition and before the template is bound and rows
  // are added.
  send_table_operation(session.table, kTableOpEndColumns, 0, nullptr);
  bind_table_template(&session, "Stat.Tovarin.ParameterEstimates");
  for (std::int64_t r = 0; r < rows; ++r) {
    // Fills all 12 bytes of the column with nine letters and three blanks, without a terminator.
    std::memcpy(effect, "Treatment   ", 12);
    // Seven left-aligned characters plus the terminator fill the 8 bytes exactly; r % 1000 has at
    // most three digits, so nothing is cut off.
    std::snprintf(level, sizeof level, "%-7lld", static_cast<long long>(r % 1000));
    // Row 0 holds 1, 1/2 and so on to 1/6. The divisor is at least 1.
    for (int c = 0; c < 6; ++c) values[c] = 1.0 / static_cast<double>(r + c + 1);
    send_table_operation(session.table, kTableOpAddRow, 0, nullptr);
  }
  end_table(&session);
  close_output_session(&session);
  system.end_step(0);
  qt::activate_table_system(nullptr);
}

void BM_ProtocolRows(benchmark::State& state) {
  Host host;
  for (auto _ : state) {
    // A new system per iteration keeps the document at one table instead of growing with the
    // iteration count.
    qt::TableSystem system;
    write_table(system, state.range(0));
    benchmark::DoNotOptimize(system.document().steps.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProtocolRows)->Arg(100000)->Unit(benchmark::kMillisecond);

// The table is written once before the loop, so only Render is timed. The finished document stays
// in the system after write_table has deactivated it.
template <std::string (*Render)(const qt::TableDocument&)>
void BM_Render(benchmark::State& state) {
  Host host;
  qt::TableSystem system;
  write_table(system, state.range(0));
  for (auto _ : state) {
    std::string text = Render(system.document());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Supplies the exact one-argument signature that the template parameter requires; default
// arguments are not part of a function's type.
std::string render_listing_default(const qt::TableDocument& document) { return qt::render_listing(document); }

// Name replaces the template spelling in the reported results.
BENCHMARK(BM_Render<render_listing_default>)->Name("BM_RenderListing")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render<qt::render_json>)->Name("BM_RenderJson")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render<qt::render_html>)->Name("BM_RenderHtml")->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
