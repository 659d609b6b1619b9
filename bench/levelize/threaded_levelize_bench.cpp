// Benchmark of the threaded level pass against the serial one: writes the same 1,000,000-row
// CSV file as levelize_bench (CLASS variables of 10, 1,000 and 100,000 levels) and times zlev
// serially and with 2 and 4 workers, printing each time and its ratio to the serial time.
//   threaded_levelize_bench [rows (default 1000000)] [folder (default $TMPDIR or /tmp)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "levelize_harness.h"

namespace {

void write_file(const std::filesystem::path& path, long rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror("fopen");
    std::exit(1);
  }
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> wide(0, 99999);
  std::normal_distribution<double> normal(10.0, 2.0);
  std::fputs("c10,c1k,c100k,x,y\n", f);
  for (long r = 0; r < rows; ++r)
    std::fprintf(f, "%ld,L%04ld,%d,%.3f,%.3f\n", r % 10, (r * 7919) % 1000, wide(random), normal(random), normal(random));
  std::fclose(f);
}

// Seconds zlev takes with `workers` (0: the serial pass); -1 when the data set fails.
double time_zlev(int workers, int* levels) {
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
  h.context().threaded = workers;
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
  write_file(folder / "wide.csv", rows);
  std::filesystem::current_path(folder);
  int levels = 0;
  const double serial = time_zlev(0, &levels);
  std::printf("rows %ld, c100k levels %d\n", rows, levels);
  std::printf("serial      zlev %8.3f s\n", serial);
  for (int workers : {2, 4}) {
    const double t = time_zlev(workers, &levels);
    std::printf("%d workers   zlev %8.3f s  ratio to serial %.2f  (c100k levels %d)\n", workers, t,
                t / serial, levels);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(folder);
  return 0;
}
