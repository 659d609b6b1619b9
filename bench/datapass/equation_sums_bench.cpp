// Benchmark of summing the mixed-model equations' data part on threads: 1,000,000 records shaped
// like nested_fixed_1m's (an intercept, levels of factors of 2, 5 and 49 levels, a covariate,
// a herd of 5,000 and an animal of 100,000 within it) summed by EquationRecordSummer in 1, 2,
// 4 and 6 lanes and finished on the same threads; prints the wall seconds of each (and of them
// the finish's, which includes the copy of the rows out), the CPU seconds, the speed-up over one
// lane, and whether C and rhs are the same bits as with one lane.
//   equation_sums_bench [records (default 1000000)]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/module_globals.h"
#include "mme/equation_sums.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"
#include "qor/host/host.h"

namespace {

using qor::abi::MatrixMethods;
using qor::abi::MatrixObject;

struct Records {
  std::vector<std::int32_t> columns;  // 7 a record, ascending
  std::vector<double> values;
  std::vector<double> responses;
};

constexpr std::int32_t kFixed = 1 + 2 + 5 + 49 + 1;
constexpr std::int32_t kHerds = 5000;
constexpr std::int32_t kAnimals = 100000;

Records make_records(long count) {
  std::mt19937_64 g(50);
  Records r;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (long i = 0; i < count; ++i) {
    const std::int32_t animal = static_cast<std::int32_t>(g() % kAnimals);
    const std::int32_t herd = animal % kHerds;
    const std::int32_t cols[7] = {0,
                                  1 + static_cast<std::int32_t>(g() % 2),
                                  3 + static_cast<std::int32_t>(g() % 5),
                                  8 + static_cast<std::int32_t>(g() % 49),
                                  kFixed - 1,
                                  kFixed + herd,
                                  kFixed + kHerds + animal};
    const double x[7] = {1, 1, 1, 1, u(g), 1, 1};
    r.columns.insert(r.columns.end(), cols, cols + 7);
    r.values.insert(r.values.end(), x, x + 7);
    r.responses.push_back(u(g) * 10);
  }
  return r;
}

struct Loaded {
  std::vector<std::int64_t> starts;
  std::vector<std::uint32_t> columns;
  std::vector<double> values;
  bool operator==(const Loaded&) const = default;
};
Loaded* g_loaded = nullptr;

std::int32_t capture(MatrixObject* m, const std::int64_t* row_starts, const std::uint32_t* columns, const double* values,
                     std::int32_t) {
  g_loaded->starts.assign(row_starts, row_starts + m->order + 1);
  g_loaded->columns.assign(columns, columns + row_starts[m->order]);
  g_loaded->values.assign(values, values + row_starts[m->order]);
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

const Records* g_records = nullptr;
std::int32_t g_lanes = 1;
Loaded g_rows;
std::vector<double> g_rhs;
double g_wall = 0;
double g_sum_wall = 0;  // of it, the summing before the finish
double g_cpu = 0;

int sum_records() {
  const Records& r = *g_records;
  const std::int32_t n = kFixed + kHerds + kAnimals;
  const auto records = static_cast<std::int64_t>(r.responses.size());
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  EquationSums sums(n, kFixed, records, g_lanes);
  g_rhs.assign(static_cast<std::size_t>(n), 0.0);
  const std::vector<std::uint8_t> mask;
  const RelativeBlockMap blocks;
  {
    EquationRecordSummer summer(sums, mask, kFixed, blocks, g_rhs.data());
    EquationRecordBatch batch;
    for (std::int64_t i = 0; i < records; ++i) {
      batch.add(r.columns.data() + 7 * i, r.values.data() + 7 * i, 7, r.responses[static_cast<std::size_t>(i)], 1.0);
      if (batch.full()) summer.add(batch);
    }
    summer.add(batch);
    g_sum_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    MatrixMethods methods{};
    methods.mx_load_rows = &capture;
    MatrixObject c{};
    c.methods = &methods;
    c.order = n;
    g_loaded = &g_rows;
    summer.finish(&c, nullptr);
    g_loaded = nullptr;
  }
  g_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_cpu = cpu_seconds() - c0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  const Records records = make_records(count);
  g_records = &records;
  HostConfig config;
  std::string error;
  HostRuntime* rt = host_create_runtime(config, &error);
  if (rt == nullptr) {
    std::fprintf(stderr, "no host runtime: %s\n", error.c_str());
    return 1;
  }
  install_module_globals(host_interface(rt), reinterpret_cast<void*>(0xbe7c));
  HostStep step{"TOVARIN", "", 1, {}};
  Loaded one_lane;
  std::vector<double> one_rhs;
  double one_wall = 0;
  std::printf("records %ld, order %d\n", count, kFixed + kHerds + kAnimals);
  for (const std::int32_t lanes : {1, 2, 4, 6}) {
    g_lanes = lanes;
    host_run_step(rt, step, &sum_records);
    if (lanes == 1) {
      one_lane = g_rows;
      one_rhs = g_rhs;
      one_wall = g_wall;
    }
    const bool same = g_rows == one_lane && g_rhs == one_rhs;
    std::printf("%d lanes  %.3f s wall (sums %.3f, finish %.3f)  %.3f s cpu  speed-up %.2f  %s\n", lanes, g_wall,
                g_sum_wall, g_wall - g_sum_wall, g_cpu, one_wall / g_wall, same ? "same bits" : "DIFFERENT");
  }
  install_module_globals(nullptr, nullptr);
  host_destroy_runtime(rt);
  return 0;
}
