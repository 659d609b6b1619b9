// Times packed Cholesky (factor only), a full sweep (every pivot through the host's pivot
// sweep), the Type III row reduction (modes 0 and 3) and the projection alone (mode 3,
// serial and on an 8-worker pool)
// at orders 100, 300 and 1000, each against LAPACK dpptrf on the same matrix; prints the
// best of several runs in milliseconds and the ratio to dpptrf.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "numeric/hypothesis_rows.h"
#include "qor/abi/missing_value.h"
#include "numeric/numeric_host.h"
#include "numeric/packed_cholesky.h"
#include "numeric/sweep_range.h"
#include "qor/host/puddle_extension.h"
#include "qor/host/sweep_service.h"

// Times packed-matrix routines on one random positive definite matrix per order and prints each
// time against LAPACK's packed Cholesky. main first installs the host services, then takes each
// routine through best_ms, whose prepare step restores the input outside the timed span. For the
// row reduction, setup_rows expands the same packed matrix into full rows behind a descriptor of
// callbacks. The events at the end of the file are handed out as HostEvent pointers and cast back
// to the wrapper that holds their lock and flag.
extern "C" void dpptrf_(const char* uplo, const int* n, double* ap, int* info);

namespace {

// Forms X'X from a uniform random X with ten more rows than columns, which in practice makes the
// result positive definite. The lower triangle is packed by rows: entry (i, j) with j <= i is at
// i(i+1)/2 + j, so (2, 1) is at 4.
std::vector<double> random_spd_packed(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int m = n + 10;
  std::vector<double> x(static_cast<std::size_t>(m) * n);
  for (double& v : x) v = u(rng);
  std::vector<double> a(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0);
  for (int r = 0; r < m; ++r) {
    const double* xr = &x[static_cast<std::size_t>(r) * n];
    for (int i = 0; i < n; ++i) {
      double* row = &a[static_cast<std::size_t>(i) * (i + 1) / 2];
      for (int j = 0; j <= i; ++j) row[j] += xr[i] * xr[j];
    }
  }
  return a;
}

// Best wall time in milliseconds of `reps` runs of body(copy of input).
double best_ms(int reps, const std::function<void()>& prepare, const std::function<void()>& body) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    // Runs before the clock starts: a body such as dpptrf overwrites its input, so each repetition
    // needs a fresh copy.
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    body();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// Owns what the descriptor d points into: d.rows refers to rows, whose pointers refer to storage,
// and d.owner refers to the object itself. After setup_rows it must therefore stay at its address,
// and a copy would still point into the original.
struct RowDesign {
  std::vector<std::vector<double>> storage;
  std::vector<double*> rows;
  std::vector<std::int32_t> flags;
  int first[3], count[3];
  HypothesisEffectEntry entries[3];
  HypothesisBuilderDescriptor d{};
};

// Reads the {first column, column count} pair behind the entry: which = 1 gives the first column,
// 0 the count, and other values give 0.
int effect_columns(const HypothesisEffectEntry* e, int which) {
  const int* fc = static_cast<const int*>(e->effect);
  return which == 1 ? fc[0] : which == 0 ? fc[1] : 0;
}

void setup_rows(RowDesign& t, const std::vector<double>& a, int n, ProjectionThreads* threads) {
  t.storage.assign(n, std::vector<double>(n));
  t.rows.resize(n);
  for (int i = 0; i < n; ++i) {
    // Mirrors the packed triangle into a full square; (2, 1) and (1, 2) both read position 4.
    for (int j = 0; j < n; ++j)
      t.storage[i][j] = i >= j ? a[static_cast<std::size_t>(i) * (i + 1) / 2 + j]
                               : a[static_cast<std::size_t>(j) * (j + 1) / 2 + i];
    t.rows[i] = t.storage[i].data();
  }
  t.flags.assign(n, 1);
  // The sizes add up to n: at order 100 they are 1, 50 and 49, starting at columns 0, 1 and 51.
  int sizes[3] = {1, n / 2, n - 1 - n / 2};
  // Static because the entries keep pointers to these pairs after the call returns. All designs
  // share them, so setting up another order changes the pairs an earlier design sees.
  static int fc[3][2];
  int c = 0;
  for (int e = 0; e < 3; ++e) {
    fc[e][0] = c;
    fc[e][1] = sizes[e];
    c += sizes[e];
    t.entries[e] = {effect_columns, fc[e]};
  }
  // The callbacks capture nothing and reach their design through owner, which must be set before
  // they are called.
  t.d.row_flags = [](HypothesisBuilderDescriptor* d) {
    return static_cast<RowDesign*>(d->owner)->flags.data();
  };
  t.d.tolerance = [](HypothesisBuilderDescriptor*) { return 1e-9; };
  t.d.owner = &t;
  t.d.rows = t.rows.data();
  t.d.effects = t.entries;
  t.d.design_count = [](HypothesisBuilderDescriptor* d, int which) {
    return which == 1 ? static_cast<int>(static_cast<RowDesign*>(d->owner)->rows.size())
                      : which == 0 ? 3 : 0;
  };
  t.d.design_flag = [](HypothesisBuilderDescriptor*, int) { return 0; };
  t.d.relation = [](HypothesisBuilderDescriptor*, int, int) { return 999; };
  t.d.threads = threads;
}

HostEvent* bench_event();
int bench_wait(HostEvent* e);

}  // namespace

int main() {
  NumericHostServices services{};
  services.sweep_pivot = sweep_packed_pivot;
  services.load_pool_extension = load_puddle_extension;
  services.create_idle_event = bench_event;
  services.wait_idle_event = bench_wait;
  install_numeric_host(services);

  std::printf("%-28s %6s %12s %12s %8s\n", "routine", "order", "ms", "dpptrf ms", "ratio");
  for (int n : {100, 300, 1000}) {
    const int reps = n >= 1000 ? 3 : 10;
    std::vector<double> a = random_spd_packed(n, 1000 + n), work_matrix, status_work(2 * n);
    std::string status;
    int info = 0;
    // The upper triangle packed by columns has the same layout as the lower one packed by rows, so
    // "U" fits the matrix without rearranging. This time is the divisor for every ratio at this
    // order.
    double lapack = best_ms(reps, [&] { work_matrix = a; }, [&] { dpptrf_("U", &n, work_matrix.data(), &info); });
    auto report = [&](const char* name, double ms) {
      std::printf("%-28s %6d %12.3f %12.3f %8.2f\n", name, n, ms, lapack, ms / lapack);
    };
    report("packed_cholesky (mode 1)",
           best_ms(reps, [&] { work_matrix = a; }, [&] {
             packed_cholesky(work_matrix.data(), n, nullptr, nullptr, 1, kPackedByRows,
                             missing_value(), nullptr);
           }));
    report("sweep_range (all pivots)",
           best_ms(reps, [&] { work_matrix = a; status.assign(n, '0'); }, [&] {
             // The two halves of status_work, n values each, serve as separate work areas.
             sweep_range(work_matrix.data(), 0, n - 1, n, status.data(), status_work.data(),
                         status_work.data() + n, 1e-12, nullptr, "zd0", nullptr, 0);
           }));
    RowDesign rows;
    report("row reduction (modes 0, 3)",
           best_ms(reps, [&] { setup_rows(rows, a, n, nullptr); }, [&] {
             build_hypothesis_rows(0, &rows.d, 1);
             build_hypothesis_rows(3, &rows.d, 1);
           }));
    report("projection (mode 3), serial",
           best_ms(reps, [&] { setup_rows(rows, a, n, nullptr); },
                   [&] { build_hypothesis_rows(3, &rows.d, 1); }));
    // Lives outside the lambdas because the design keeps a pointer to it; the prepare step resets
    // it so that nothing carries over between repetitions.
    ProjectionThreads pt{};
    report("projection, 8 workers",
           best_ms(reps, [&] {
             pt = ProjectionThreads{};
             pt.thread_count = 8;
             pt.row_threshold = 300;
             setup_rows(rows, a, n, &pt);
           }, [&] { build_hypothesis_rows(3, &rows.d, 1); }));
  }
  return 0;
}

namespace {
// abi has to stay the first member: the callbacks receive its address and cast it back to
// BenchEvent.
struct BenchEvent {
  HostEvent abi;
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
};
// Deletes through the type that bench_event allocated, so the mutex and condition variable are
// destroyed too.
void destroy_bench_event(HostEvent* e) { delete reinterpret_cast<BenchEvent*>(e); }
void set_bench_event(HostEvent* e, std::uint32_t) {
  auto* ev = reinterpret_cast<BenchEvent*>(e);
  std::lock_guard<std::mutex> lock(ev->mutex);
  ev->set = true;
  ev->cv.notify_all();
}
HostEvent* bench_event() {
  auto* ev = new BenchEvent{};
  ev->abi.destroy = destroy_bench_event;
  ev->abi.set = set_bench_event;
  return &ev->abi;
}
// Returns at once if the event is already set, and the predicate absorbs spurious wakeups. The
// flag is not cleared, so an event serves for one signal and later waits pass straight through.
int bench_wait(HostEvent* e) {
  auto* ev = reinterpret_cast<BenchEvent*>(e);
  std::unique_lock<std::mutex> lock(ev->mutex);
  ev->cv.wait(lock, [ev] { return ev->set; });
  return 0;
}
}  // namespace
