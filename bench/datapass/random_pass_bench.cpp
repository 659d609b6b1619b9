// Benchmark of the set-up and data pass of a whole step with a large random effect: the
// levelization benchmarks' CSV of N rows under "class c10 c100k; model y = c10 x; random
// c100k;" (about 100,000 random columns). The fit is left out; prints the set-up and pass
// times, the records and bytes written to UTDATA, and the peak memory.
//   datapass_random_bench [rows (default 1000000)] [folder (default $TMPDIR or /tmp)]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "levelize_bench_data.h"
#include "mme/spill_record.h"
#include "qor/host/host.h"
#include "state/proc_state.h"

namespace {

struct Timings {
  double setup = 0, pass = 0;
  std::int64_t read = 0, used = 0, records = 0, bytes = 0;
  std::int32_t p = 0, q = 0, longest = 0;
};
Timings g_timings;

SetupResult timed_setup(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status) {
  const auto t0 = std::chrono::steady_clock::now();
  const SetupResult result = default_procedure_neighbours().setup_by_group(options, work, results, status);
  g_timings.setup += seconds_since(t0);
  g_timings.p = work.p;
  g_timings.q = work.q;
  return result;
}

PassResult timed_pass(const StepOptions& options, GroupWork& work, GroupResults& results) {
  const auto t0 = std::chrono::steady_clock::now();
  const PassResult result = default_procedure_neighbours().run_data_pass(options, work, results);
  g_timings.pass += seconds_since(t0);
  g_timings.read = results.obs_read;
  g_timings.used = results.obs_used;
  g_timings.records = work.spill_records;
  g_timings.longest = work.max_row_length;
  // Every usable row of this model has one entry per effect: Intercept, c10, x, c100k.
  g_timings.bytes = work.spill_records * spill_record_bytes(work.max_row_length);
  return result;
}

FitOutcome no_fit(ProcState*) { return FitOutcome::kSkipGroup; }

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path folder = std::filesystem::path(argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp")) /
                                       ("qor-random-pass-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  write_levelize_bench_file(folder / "wide.csv", rows);

  ProcedureNeighbours neighbours = default_procedure_neighbours();
  neighbours.setup_by_group = &timed_setup;
  neighbours.run_data_pass = &timed_pass;
  neighbours.fit_model = &no_fit;
  neighbours.create_output_manager = [](GroupWork&, void*) { return 0; };
  neighbours.close_output_manager = [](const GroupWork&) { return 0; };
  set_procedure_neighbours(&neighbours);
  std::ostringstream log;
  HostConfig config;
  config.data_dir = folder.string();
  config.log = &log;
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  install_module_globals(host_interface(runtime), nullptr);
  const double rss_before = peak_rss_mib();
  const auto t0 = std::chrono::steady_clock::now();
  const int status = host_run_step(
      runtime, HostStep{"TOVARIN", "data=wide; class c10 c100k; model y = c10 x; random c100k;", 1, {}}, &run_procedure)
                         .status;
  const double step = seconds_since(t0);
  host_destroy_runtime(runtime);
  set_procedure_neighbours(nullptr);

  const Timings& t = g_timings;
  std::printf("rows %ld, status %d, p %d, q %d, read %lld, used %lld, longest record %d entries\n", rows, status, t.p,
              t.q, static_cast<long long>(t.read), static_cast<long long>(t.used), t.longest);
  std::printf("set-up %8.3f s, data pass %8.3f s (%.0f rows/s), whole step %8.3f s\n", t.setup, t.pass,
              static_cast<double>(rows) / t.pass, step);
  std::printf("UTDATA %lld records, %.1f MiB\n", static_cast<long long>(t.records),
              static_cast<double>(t.bytes) / (1 << 20));
  std::printf("peak RSS before the step %.0f MiB, after %.0f MiB\n", rss_before, peak_rss_mib());
  std::filesystem::remove_all(folder);
  return status == 0 ? 0 : 1;
}
