// The numerical library inside a step of the stand-in host: the host's pivot sweep on
// vector 11, "host.cpucount", the "zqepdl" pool with host events for the threaded
// projection and sweep, the host's step after each threaded sweep (vector 0, slot 211), and
// a floating-point exception that ends the step with 1012.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "host/module_globals.h"
#include "entry/structured_exception_path.h"
#include "host/structured_exception.h"
#include "numeric/hypothesis_rows.h"
#include "numeric/numeric_host.h"
#include "numeric/sweep_range.h"
#include "numeric/vector_kernels.h"
#include "numeric_test_support.h"
#include "qor/host/host.h"

namespace {

// What a step body saw, read back by the test after the step.
struct StepFindings {
  std::vector<double> swept;
  std::string status;
  int cpus = 0;
  int rank = 0;
  double threaded_diff = -1;
  std::int64_t after_sweeps_serial = -1;
};
StepFindings g_found;
HostRuntime* g_runtime = nullptr;  // the fixture's runtime, for step bodies

class NumericInHost : public ::testing::Test {
 protected:
  void SetUp() override {
    install_numeric_host(NumericHostServices{});
    HostConfig config;
    config.options = {{"CPUCOUNT", "4"}, {"THREADS", ""}};
    config.log = &log_;
    std::string error;
    runtime_ = host_create_runtime(config, &error);
    ASSERT_NE(runtime_, nullptr) << error;
    g_runtime = runtime_;
    install_module_globals(host_interface(runtime_), this);
    install_structured_exception_path();
    g_found = StepFindings{};
  }
  void TearDown() override {
    set_structured_exception_handler(nullptr);
    install_module_globals(nullptr, nullptr);
    if (runtime_ != nullptr) host_destroy_runtime(runtime_);
  }
  StepResult run(ProcedureMain main) { return host_run_step(runtime_, HostStep{"TOVARIN", "", 1, {}}, main); }

  std::ostringstream log_;
  HostRuntime* runtime_ = nullptr;
};

TEST_F(NumericInHost, SweepAndCpuCountGoThroughTheHost) {
  StepResult r = run([] {
    std::vector<double> a = {4, 2, 3};
    std::string status = "00";
    double work[4];
    g_found.rank = sweep_range(a.data(), 0, 1, 2, status.data(), work, work + 2, 1e-12, nullptr,
                               "zd0", nullptr, 0);
    g_found.swept = a;
    g_found.status = status;
    g_found.cpus = numeric_host().cpu_count();
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_found.rank, 2);
  EXPECT_EQ(g_found.status, "11");
  EXPECT_EQ(g_found.swept, (std::vector<double>{0.375, -0.25, 0.5}));
  EXPECT_EQ(g_found.cpus, 4);
}

TEST_F(NumericInHost, ThreadedSweepOnTheHostPoolMatchesSerial) {
  StepResult r = run([] {
    std::mt19937_64 rng(4);
    const int n = 300;
    std::vector<double> a = to_packed(gram(random_matrix(rng, 320, n), 320, n), n);
    std::vector<double> serial = a;
    std::string s1(n, '0'), s2(n, '0');
    std::vector<double> work(n);
    sweep_range(serial.data(), 0, n - 1, n, s1.data(), nullptr, work.data(), 1e-12, nullptr,
                nullptr, nullptr, 0);
    g_found.after_sweeps_serial = host_after_sweep_count(g_runtime);
    g_found.rank = sweep_range(a.data(), 0, n - 1, n, s2.data(), nullptr, work.data(), 1e-12,
                               nullptr, nullptr, nullptr, -1);
    g_found.threaded_diff = s1 == s2 ? max_diff(a, serial) : 1e9;
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(g_found.threaded_diff, 0.0);
  EXPECT_LT(g_found.threaded_diff, 1e-9);
  // The threaded sweep (four CPUs) reaches the host after every pivot; the serial one without
  // a thread context hands each pivot to the host's sweep alone.
  EXPECT_EQ(g_found.rank, 300);
  EXPECT_EQ(g_found.after_sweeps_serial, 0);
  EXPECT_EQ(host_after_sweep_count(runtime_), 300);
}

TEST_F(NumericInHost, FloatingPointExceptionEndsTheStep) {
  StepResult r = run([] {
    double y[3] = {1e308, 1e308, 1e308}, x[3] = {1e308, 1e308, 1e308};
    daxpy_checked(y, x, 3, 10.0);
    g_found.rank = -1;  // not reached: the host ends the step
    return 0;
  });
  EXPECT_TRUE(r.ended_by_host);
  EXPECT_EQ(r.status, 1012);
  EXPECT_EQ(g_found.rank, 0);
}

}  // namespace
