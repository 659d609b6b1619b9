// Threads switched on from the command line ("_testthread" and CPUCOUNT options) leave every
// printed table and the levels view of the example programs as the serial run prints them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include "reports/capture_command.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run_qor(const std::string& arguments) {
  const std::string command = "QOR_TEST_FIXED_CLOCK=1 " + std::string(QOR_TEST_BUILD_DIR) + "/bin/qor " + arguments + " 2>&1";
  const CapturedCommand run = capture_command(command);
  Outcome o;
  o.status = run.status;
  o.output = run.output;
  return o;
}

TEST(ThreadedRunner, ExamplesPrintTheSameWithThreads) {
  const std::string examples = std::string(QOR_TEST_SOURCE_DIR) + "/examples/";
  const char* programs[] = {"splitplot.qor", "sleepstudy.qor", "first.qor"};
  const char* thread_options[] = {"--option _testthread=1 --option CPUCOUNT=1",
                                  "--option _testthread=1 --option CPUCOUNT=2",
                                  "--option _testthreadzlev=1 --option CPUCOUNT=4",
                                  "--option _testthread=1 --option NOTHREADS="};
  for (const char* program : programs) {
    const std::string base =
        "run " + examples + program + " --data " + examples + "data --dump levels";
    const Outcome serial = run_qor(base);
    ASSERT_EQ(serial.status, 0) << program << "\n" << serial.output;
    for (const char* options : thread_options) {
      const Outcome threaded = run_qor(base + " " + options);
      EXPECT_EQ(threaded.status, 0) << program << " " << options;
      EXPECT_EQ(threaded.output, serial.output) << program << " " << options;
    }
  }
}

}  // namespace
