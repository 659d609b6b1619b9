// The thread options of the levelization through a live stand-in host: the test options
// "_testthread" and "_testthreadzlev" (the larger set value wins, absent or missing counts
// as unset), THREADS and CPUCOUNT, and the worker count CPUCOUNT that results (none for a
// request at CPUCOUNT 1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/proc_state.h"
#include "levelize/thread_options.h"
#include "levelize_harness.h"

namespace {

struct OptionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> options;
  bool requested;  // PERFORMANCE THREADLEVELIZE
  std::int32_t test_result;
  std::int32_t workers;
};

TEST(ThreadOptions, TestOptionsThreadsAndCpuCountDecideTheWorkers) {
  const std::vector<OptionCase> cases = {
      {"no options, requested", {{"CPUCOUNT", "2"}}, true, -1, 2},
      {"no options, not requested", {{"CPUCOUNT", "2"}}, false, -1, 0},
      // One processor: the request reads the levels on the step's thread; a test option still
      // runs the workers.
      {"requested at CPUCOUNT 1", {{"CPUCOUNT", "1"}}, true, -1, 0},
      {"forced at CPUCOUNT 1", {{"CPUCOUNT", "1"}, {"_testthreadzlev", "1"}}, false, 1, 1},
      {"plain 0, keyed 1", {{"CPUCOUNT", "3"}, {"_testthread", "0"}, {"_testthreadzlev", "1"}}, false, 1, 3},
      {"plain 1, keyed 0", {{"CPUCOUNT", "1"}, {"_testthread", "1"}, {"_testthreadzlev", "0"}}, false, 1, 1},
      {"plain 0 overrides the request", {{"CPUCOUNT", "2"}, {"_testthread", "0"}}, true, 0, 0},
      {"non-zero counts as 1", {{"CPUCOUNT", "2"}, {"_testthread", "7"}}, false, 1, 2},
      {"missing counts as unset", {{"CPUCOUNT", "2"}, {"_testthread", "."}}, true, -1, 2},
      {"other pass keys are not read", {{"CPUCOUNT", "2"}, {"_testthreadzfit", "1"}}, false, -1, 0},
      {"NOTHREADS", {{"NOTHREADS", ""}, {"CPUCOUNT", "4"}, {"_testthread", "1"}}, true, 1, 0},
      {"THREADS again", {{"NOTHREADS", ""}, {"THREADS", ""}, {"CPUCOUNT", "4"}}, true, -1, 4},
  };
  for (const OptionCase& c : cases) {
    levelize_test::LevelizeHarness h;
    for (const auto& [name, value] : c.options) {
      std::string error;
      ASSERT_TRUE(host_set_option(h.runtime(), name, value, &error)) << c.name << ": " << error;
    }
    EXPECT_EQ(test_thread_option("zlev", 4), c.test_result) << c.name;
    EXPECT_EQ(levelize_worker_count(c.requested), c.workers) << c.name;
  }
}

TEST(ThreadOptions, ThreadsAndCpuCountAreReadFromTheHost) {
  levelize_test::LevelizeHarness h;
  std::string error;
  ASSERT_TRUE(host_set_option(h.runtime(), "CPUCOUNT", "5", &error));
  ASSERT_TRUE(host_set_option(h.runtime(), "NOTHREADS", "", &error));
  std::uint8_t on = 9;
  std::int32_t cpus = 0;
  ASSERT_TRUE(get_thread_options(&on, &cpus));
  EXPECT_EQ(on, 0);
  EXPECT_EQ(cpus, 5);
  // Without a PERFORMANCE statement nothing asks for threads.
  EXPECT_EQ(levelize_worker_count(static_cast<const PerformanceRecord*>(nullptr)), 0);
}

// The procedure step's request is PERFORMANCE THREADLEVELIZE.
TEST(ThreadOptions, ThePerformanceStatementAsksForThreads) {
  levelize_test::LevelizeHarness h;
  std::string error;
  ASSERT_TRUE(host_set_option(h.runtime(), "CPUCOUNT", "3", &error));
  PerformanceRecord performance{};
  EXPECT_EQ(levelize_worker_count(&performance), 0);  // PERFORMANCE without THREADLEVELIZE
  performance.thread_levelize = 1;
  EXPECT_EQ(levelize_worker_count(&performance), 3);
  ASSERT_TRUE(host_set_option(h.runtime(), "CPUCOUNT", "1", &error));
  EXPECT_EQ(levelize_worker_count(&performance), 0);  // one processor: the serial passes
  ASSERT_TRUE(host_set_option(h.runtime(), "CPUCOUNT", "3", &error));
  ASSERT_TRUE(host_set_option(h.runtime(), "_testthread", "0", &error));
  EXPECT_EQ(levelize_worker_count(&performance), 0);
}

TEST(ThreadOptions, ATestOptionValueMustBeANumber) {
  levelize_test::LevelizeHarness h;
  std::string error;
  EXPECT_FALSE(host_set_option(h.runtime(), "_testthread", "yes", &error));
  EXPECT_NE(error.find("_TESTTHREAD"), std::string::npos) << error;
}

}  // namespace
