// The loop pool: every item runs exactly once on a worker number below the loop's thread
// count, loops back to back keep their workers apart, CPUCOUNT and NOTHREADS bound the threads, a chunk's exception reaches the caller,
// and a loop started inside a loop runs on its caller's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "qor/host/parallel.h"

namespace {

using qor::host::loop_threads;
using qor::host::parallel_for;

class LoopPool : public HostFixture {};

TEST_F(LoopPool, EveryItemRunsOnceOnAWorkerOfTheLoop) {
  struct Case {
    std::int64_t count, grain;
    int threads;
  };
  for (const Case c : {Case{1, 1, 4}, Case{1000, 1, 4}, Case{1000, 7, 3}, Case{5, 10, 8}, Case{64, 1, 1},
                       Case{10000, 16, 16}}) {
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.count));
    std::atomic<int> bad_worker{0};
    auto body = [&](std::int64_t b, std::int64_t e, int worker) {
      if (worker < 0 || worker >= c.threads || e - b > c.grain) ++bad_worker;
      for (std::int64_t i = b; i < e; ++i) ++runs[i];
    };
    const int used = parallel_for(c.count, c.grain, c.threads, body);
    SCOPED_TRACE(std::to_string(c.count) + " items, grain " + std::to_string(c.grain));
    EXPECT_GE(used, 1);
    EXPECT_LE(used, c.threads);
    EXPECT_EQ(bad_worker.load(), 0);
    for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
  }
}

TEST_F(LoopPool, LoopsBackToBackNeverMixTheirWorkers) {
  // Loops one after another, many shorter than a worker takes to wake, some with a slow chunk:
  // each item runs once, while its loop is running, and no two threads of a loop share a
  // worker number.
  std::atomic<int> current{-1};
  std::atomic<int> faults{0};
  std::vector<std::atomic<int>> seated(16);
  for (int loop = 0; loop < 3000; ++loop) {
    const int threads = 1 + loop % 8;
    const std::int64_t count = 1 + (loop * 7) % 23;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    current.store(loop);
    auto body = [&](std::int64_t b, std::int64_t e, int worker) {
      if (current.load() != loop || worker < 0 || worker >= threads) ++faults;
      if (seated[static_cast<size_t>(worker)].fetch_add(1) != 0) ++faults;
      if (loop % 97 == 0 && b == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (std::int64_t i = b; i < e; ++i) ++runs[static_cast<size_t>(i)];
      seated[static_cast<size_t>(worker)].fetch_sub(1);
    };
    parallel_for(count, 1, threads, body);
    current.store(-1);
    for (std::int64_t i = 0; i < count; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "loop " << loop;
  }
  EXPECT_EQ(faults.load(), 0);
}

TEST_F(LoopPool, ThreadsFollowTheOptions) {
  std::string error;
  ASSERT_TRUE(host_set_option(rt, "CPUCOUNT", "3", &error)) << error;
  const int usable = qor::host::usable_cpus();
  EXPECT_EQ(loop_threads(), std::min(usable, 3));
  ASSERT_TRUE(host_set_option(rt, "CPUCOUNT", "1", &error)) << error;
  EXPECT_EQ(loop_threads(), 1);
  ASSERT_TRUE(host_set_option(rt, "CPUCOUNT", "4", &error)) << error;
  ASSERT_TRUE(host_set_option(rt, "NOTHREADS", "", &error)) << error;
  EXPECT_EQ(loop_threads(), 1);
  ASSERT_TRUE(host_set_option(rt, "THREADS", "", &error)) << error;
  EXPECT_GE(loop_threads(), 1);
}

TEST_F(LoopPool, ChunkExceptionReachesTheCaller) {
  std::atomic<int> ran{0};
  auto body = [&](std::int64_t b, std::int64_t, int) {
    ++ran;
    if (b == 37) throw std::runtime_error("chunk 37");
  };
  EXPECT_THROW(parallel_for(200, 1, 4, body), std::runtime_error);
  EXPECT_GE(ran.load(), 1);
  // The pool is free again afterwards.
  std::atomic<std::int64_t> sum{0};
  auto add = [&](std::int64_t b, std::int64_t e, int) {
    for (std::int64_t i = b; i < e; ++i) sum += i;
  };
  parallel_for(100, 3, 4, add);
  EXPECT_EQ(sum.load(), 4950);
}

TEST_F(LoopPool, LoopInsideALoopRunsOnItsCallersThread) {
  std::atomic<int> inner_threads{0}, inner_items{0};
  auto outer = [&](std::int64_t b, std::int64_t e, int) {
    for (std::int64_t i = b; i < e; ++i) {
      auto inner = [&](std::int64_t ib, std::int64_t ie, int worker) {
        if (worker != 0) ++inner_threads;
        inner_items += static_cast<int>(ie - ib);
      };
      EXPECT_EQ(parallel_for(10, 1, 4, inner), 1);
    }
  };
  parallel_for(8, 1, 4, outer);
  EXPECT_EQ(inner_threads.load(), 0);
  EXPECT_EQ(inner_items.load(), 80);
}

}  // namespace
