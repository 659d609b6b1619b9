// Benchmark of the threaded levelization against the serial one: writes the same 1,000,000-row
// CSV file as levelize_bench (CLASS variables of 10, 1,000 and 100,000 levels) and times zlev
// (level pass and combination pass) serially and with threads switched on through the host
// options at CPUCOUNT 1, 2 and 4 (2, 4 and 8 workers), printing each time and its ratio.
//   threaded_levelize_bench [rows (default 1000000)] [folder (default $TMPDIR or /tmp)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "levelize/thread_options.h"
#include "levelize_bench_data.h"
#include "levelize_harness.h"

namespace {


// Seconds zlev takes at `cpus` (0: the serial passes); -1 when the data set fails.
double time_zlev(int cpus, int* levels) {
  levelize_test::LevelizeHarness h;
  levelize_test::DesignPlan plan;
  plan.classes = {{"c10"}, {"c1k"}, {"c100k"}};
  plan.continuous = {"x"};
  plan.effects = {levelize_test::EffectPlan{"c10", {"c10"}}, levelize_test::EffectPlan{"c1k", {"c1k"}},
                  levelize_test::EffectPlan{"c100k", {"c100k"}},
                  levelize_test::EffectPlan{"c10*c100k", {"c10", "c100k"}},
                  levelize_test::EffectPlan{"x", {}, {}, {"x"}}};
  plan.flags |= kDesignNoColumnLabels;
  if (!h.open("wide", {}, plan) || !h.next_group()) return -1;
  if (cpus > 0) {
    std::string error;
    host_set_option(h.runtime(), "THREADS", "", &error);
    host_set_option(h.runtime(), "CPUCOUNT", std::to_string(cpus), &error);
    host_set_option(h.runtime(), "_testthread", "1", &error);
  }
  h.context().threaded = levelize_worker_count(false);
  const auto t0 = std::chrono::steady_clock::now();
  h.levelize();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *levels = h.design().classes[2].level_count;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path folder =
      std::filesystem::path(argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp")) /
      ("qor-threaded-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  write_levelize_bench_file(folder / "wide.csv", rows);
  std::filesystem::current_path(folder);
  int levels = 0;
  const double serial = time_zlev(0, &levels);
  std::printf("rows %ld, c100k levels %d\n", rows, levels);
  std::printf("serial      zlev %8.3f s\n", serial);
  for (int cpus : {1, 2, 4}) {
    const double t = time_zlev(cpus, &levels);
    std::printf("%d workers   zlev %8.3f s  ratio to serial %.2f  (c100k levels %d)\n", 2 * cpus, t,
                t / serial, levels);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(folder);
  return 0;
}
