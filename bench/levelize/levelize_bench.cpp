// Benchmark of the serial levelization: writes a CSV file of N rows with CLASS variables of
// 10 (numeric), 1,000 (character) and 100,000 (numeric, random order) levels, a continuous
// variable and a response; then times opening the data set, zlev over the design
// {c10, c1k, c100k, c10*c100k, x} (level pass and combination pass) and one indexing pass
// (levelize_row on every row). Prints times, level and combination counts, peak memory.
//   levelize_bench [rows (default 1000000)] [folder (default $TMPDIR or /tmp)]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "levelize/row_access.h"
#include "levelize_bench_data.h"
#include "levelize_harness.h"

namespace {


}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path folder =
      std::filesystem::path(argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp")) / ("qor-levelize-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  write_levelize_bench_file(folder / "wide.csv", rows);
  std::filesystem::current_path(folder);
  const double rss_start = peak_rss_mib();
  {
    levelize_test::LevelizeHarness h;
    levelize_test::DesignPlan plan;
    plan.classes = {{"c10"}, {"c1k"}, {"c100k"}};
    plan.continuous = {"x"};
    plan.responses = {"y"};
    plan.effects = {levelize_test::EffectPlan{"c10", {"c10"}}, levelize_test::EffectPlan{"c1k", {"c1k"}},
                    levelize_test::EffectPlan{"c100k", {"c100k"}},
                    levelize_test::EffectPlan{"c10*c100k", {"c10", "c100k"}},
                    levelize_test::EffectPlan{"x", {}, {}, {"x"}}};
    plan.flags |= kDesignNoColumnLabels;
    auto t0 = std::chrono::steady_clock::now();
    if (!h.open("wide", {}, plan) || !h.next_group()) {
      std::fprintf(stderr, "cannot open the data set\n");
      return 1;
    }
    const double open_seconds = seconds_since(t0);
    const double rss_open = peak_rss_mib();
    t0 = std::chrono::steady_clock::now();
    const int result = static_cast<int>(h.levelize());
    const double zlev_seconds = seconds_since(t0);
    const double rss_zlev = peak_rss_mib();
    LevelizationContext& c = h.context();
    t0 = std::chrono::steady_clock::now();
    long used = 0;
    double y = 0;
    c.begin_closure.routine(&c);
    while (c.next_row_closure.routine(&c) != 0) used += (levelize_row(&c, &y, nullptr, nullptr) & kRowUnusable) == 0;
    const double index_seconds = seconds_since(t0);
    const DesignDescription& d = h.design();
    std::printf("rows %ld, zlev result %d\n", rows, result);
    std::printf("levels: c10 %d, c1k %d, c100k %d; c10*c100k combinations %d; columns %d\n", d.classes[0].level_count,
                d.classes[1].level_count, d.classes[2].level_count, d.effects[3].combination_count, d.column_total);
    std::printf("open data set (CSV parse)  %8.3f s\n", open_seconds);
    std::printf("zlev (level + combination) %8.3f s\n", zlev_seconds);
    std::printf("levelize_row pass          %8.3f s  (%ld rows used)\n", index_seconds, used);
    std::printf("peak RSS: start %.0f MiB, after open %.0f MiB, after zlev %.0f MiB (zlev adds %.0f MiB)\n", rss_start,
                rss_open, rss_zlev, rss_zlev - rss_open);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(folder);
  return 0;
}
