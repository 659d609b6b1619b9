// The levelization benchmarks' data set: CLASS variables of 10, 1,000 and about 100,000
// levels and two continuous variables, seeded so every run levelizes the same rows.
#pragma once

#include <filesystem>
#include <random>

#include "../common/bench_support.h"

inline void write_levelize_bench_file(const std::filesystem::path& path, long rows) {
  std::FILE* f = create_bench_file(path);
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> wide(0, 99999);
  std::normal_distribution<double> normal(10.0, 2.0);
  std::fputs("c10,c1k,c100k,x,y\n", f);
  for (long r = 0; r < rows; ++r)
    std::fprintf(f, "%ld,L%04ld,%d,%.3f,%.3f\n", r % 10, (r * 7919) % 1000, wide(random), normal(random), normal(random));
  std::fclose(f);
}
