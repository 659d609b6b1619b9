// Benchmark of the data pass: writes the levelization benchmark's CSV file of N rows,
// levelizes the design {Intercept, c10, c100k, x} and times run_data_pass, which writes
// every row to UTDATA and UTOUT. Prints the time, records and bytes written, peak memory.
//   datapass_bench [rows (default 1000000)] [folder (default $TMPDIR or /tmp)]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "levelize_bench_data.h"
#include "levelize_harness.h"
#include "mme/data_pass.h"
#include "mme/spill_record.h"
#include "parse/statements/statement_records.h"
#include "state/proc_state.h"

// Runs the data pass alone on a prepared design. The harness opens the generated file, moves to
// its first group and levelizes; the state then borrows the harness's levelization, design and
// group pool, so the harness must outlive the pass. Only run_data_pass lies between the two clock
// readings. The inner block ends before the clean-up, so the harness and state are gone when the
// folder is deleted.
int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  // The process id in the name keeps runs made at the same time from sharing a folder.
  const std::filesystem::path folder = std::filesystem::path(argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp")) /
                                       ("qor-datapass-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  write_levelize_bench_file(folder / "wide.csv", rows);
  std::filesystem::current_path(folder);
  {
    levelize_test::LevelizeHarness h;
    levelize_test::DesignPlan plan;
    plan.classes = {{"c10"}, {"c100k"}};
    plan.continuous = {"x"};
    plan.responses = {"y"};
    plan.effects = {levelize_test::EffectPlan{"Intercept"}, levelize_test::EffectPlan{"c10", {"c10"}},
                    levelize_test::EffectPlan{"c100k", {"c100k"}}, levelize_test::EffectPlan{"x", {}, {}, {"x"}}};
    plan.flags |= kDesignNoColumnLabels;
    // The calls must run in this order, and || stops at the first that fails, so levelize never
    // runs without an open data set and a current group.
    if (!h.open("wide", {}, plan) || !h.next_group() || h.levelize() != LevelizeResult::kDone) {
      std::fprintf(stderr, "cannot open or levelize the data set\n");
      return 1;
    }
    // This is a high-water mark that already includes levelization, and the later reading cannot
    // be lower; the difference shows only what the pass added to the peak.
    const double rss_before = peak_rss_mib();
    auto state = std::make_unique<ProcState>();
    SpillFiles files{};
    unsigned char output_stand_in[8] = {};
    state->work.levelization = h.context();
    state->work.designs.fixed = &h.design();
    state->work.group_pool = h.context().data_access->group_pool;
    state->work.spill_files = &files;
    state->options.zero_tolerance = 1e-13;
    state->options.output_request = reinterpret_cast<OutputRequest*>(output_stand_in);
    const auto t0 = std::chrono::steady_clock::now();
    const int result = run_data_pass(state->options, state->work, state->results) == PassResult::kDone ? 0 : 1;
    const double seconds = seconds_since(t0);
    // One file gets the usable records and the other every row read. Each of the four effects
    // gives one entry, hence 4; with 1,000,000 rows all usable, that is 2,000,000 records.
    const std::int64_t bytes = (state->work.spill_records + state->results.obs_read) * spill_record_bytes(4);  // complete rows: L = 4
    std::printf("rows %ld, columns %d, result %d, read %lld, used %lld\n", rows, h.design().column_total, result,
                static_cast<long long>(state->results.obs_read), static_cast<long long>(state->results.obs_used));
    std::printf("data pass %8.3f s (%.0f rows/s); UTDATA + UTOUT %.1f MiB\n", seconds, rows / seconds,
                static_cast<double>(bytes) / (1 << 20));
    std::printf("peak RSS before the pass %.0f MiB, after %.0f MiB\n", rss_before, peak_rss_mib());
    close_spill_files(state->work);
  }
  // Leaves the folder first, because it is still the working directory and is about to be removed.
  std::filesystem::current_path("/");
  std::filesystem::remove_all(folder);
  return 0;
}
