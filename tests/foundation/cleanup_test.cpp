// The end-of-step clean-up: its release order, that it runs exactly once on a normal end and
// on an abort, that it leaves no closure or utility file alive, and that it is right at any
// point of the step (an abort before the state is initialised, a failing allocation).
#include <gtest/gtest.h>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host_fixture.h"
#include "qor/abi/matrix_extension.h"
#include "qor/host/op_registry.h"
#include "scripted_neighbours.h"
#include "state/proc_state.h"

namespace {

std::string g_releases;
HostRoutine g_real_delete = nullptr;

void log_release(const char* what) {
  if (!g_releases.empty()) g_releases += ' ';
  g_releases += what;
}

void release_bridge(BridgeSession*) { log_release("bridge"); }
BridgeMethods kBridgeMethods = [] {
  BridgeMethods methods{};
  methods.release = &release_bridge;
  return methods;
}();

std::int32_t release_matrix(qor::abi::MatrixContext* context, void* cell) {
  void*& held = *static_cast<void**>(cell);
  log_release(held == context ? "matrix" : "matrix-wrong-cell");
  held = nullptr;
  return 0;
}
const qor::abi::MatrixFactory kMatrixFactory{&release_matrix, nullptr, nullptr, nullptr};
qor::abi::MatrixContext g_matrix{};

struct LoggingExtension {
  HostExtension abi;
  HostExtension* inner;
};
void release_extension(HostExtension* e) {
  log_release("extension");
  auto* x = reinterpret_cast<LoggingExtension*>(e);
  x->inner->release(x->inner);
  delete x;
}

void delete_file(void* handle, std::int32_t one, void* owner) {
  log_release("file");
  reinterpret_cast<void (*)(void*, std::int32_t, void*)>(g_real_delete)(handle, one, owner);
}
void close_data(void*, std::int32_t) { log_release("data"); }
int close_output(const GroupWork&) {
  log_release("output");
  return 0;
}
std::int32_t solve_report(void*, std::int32_t, double) { return 0; }

// Gives the step one of everything the clean-up releases.
void acquire_everything(ProcState* s) {
  s->work.bridge_loaded = 1;
  s->work.bridge.methods = &kBridgeMethods;
  ASSERT_EQ(host_create_utility_file(&s->work.spill_files->usable_file, nullptr), 0);
  ASSERT_EQ(host_create_utility_file(&s->work.spill_files->all_file, nullptr), 0);
  s->work.levelization.data_access = reinterpret_cast<DataSetAccess*>(s);  // a marker, never read
  // As a solve that the step ends leaves it: its plain report routine in the callback cell,
  // which the clean-up must not release as a closure.
  g_matrix = qor::abi::MatrixContext{};
  g_matrix.factory = &kMatrixFactory;
  g_matrix.iteration_callback_cell = &g_matrix.iteration_callback;
  g_matrix.iteration_callback = &solve_report;
  s->work.matrix_context = &g_matrix;
  auto* x = new LoggingExtension{};
  x->abi.release = &release_extension;
  x->inner = s->work.matrix_extension;
  s->work.matrix_extension = &x->abi;
  s->options.input_data_set = s;
}

class Cleanup : public HostFixture {
 protected:
  void install(NeighbourScript script) {
    install_script(rt, script);
    g_releases.clear();
    HostRoutine current = host_interface(rt)->vectors[48][3];
    if (current != reinterpret_cast<HostRoutine>(&delete_file)) g_real_delete = current;
    namespace op = qor::host::op;
    host_register_op<op::host_delete_utility_file>(rt, &delete_file);
    host_register_op<op::host_close_data_set>(rt, &close_data);
    neighbours = procedure_neighbours();
    neighbours.close_output_manager = &close_output;
    set_procedure_neighbours(&neighbours);
  }
  void expect_nothing_alive() {
    EXPECT_EQ(host_live_closure_count(rt), 0u);
    EXPECT_EQ(host_closure_fault_count(rt), 0) << "a closure was freed twice or left alive";
    EXPECT_EQ(host_live_utility_file_count(rt), 0u);
  }
  ProcedureNeighbours neighbours{};
};

struct EndCase {
  const char* name;
  const char* abort_at;  // neighbour in which the step is aborted ("" for a normal end)
  int abort_status;
  const char* releases;
  int status;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const EndCase kEnds[] = {
    {"normal_end", "", 0, "bridge file file matrix extension data output", 0},
    {"abort_in_fit", "fit", 1012, "bridge file file matrix extension data output", 1012},
    {"abort_in_results", "results", 120, "bridge file file matrix extension data output", 120},
    {"abort_before_init", "ctx", 2000, "output", 2000},
};

class CleanupEnds : public Cleanup, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CleanupEnds, ReleasesEverythingOnceInOrder) {
  const EndCase& c = GetParam();
  NeighbourScript script;
  script.hook_at = "setup";
  script.hook = &acquire_everything;
  if (*c.abort_at != '\0') {
    script.hook_at = c.abort_at;
    int status = c.abort_status;
    bool acquire = std::string(c.abort_at) != "ctx";
    script.hook = [status, acquire](ProcState* s) {
      if (acquire) acquire_everything(s);
      host_set_step_status(status, 0);
    };
  }
  install(script);
  StepResult r = run_step(&run_procedure);
  EXPECT_EQ(r.status, c.status);
  // The levelization release is a neighbour of the script: it shows in the script's log.
  std::string levelization_releases = script_log().find("release_lev") != std::string::npos ? "yes" : "no";
  EXPECT_EQ(levelization_releases, std::string(c.abort_at) == "ctx" ? "no" : "yes");
  EXPECT_EQ(g_releases, c.releases);
  expect_nothing_alive();
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanupEnds, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cleanup, LevelizationIsReleasedBetweenFilesAndMatrix) {
  NeighbourScript script;
  script.hook_at = "setup";
  script.hook = &acquire_everything;
  install(script);
  run_step(&run_procedure);
  const std::string& log = script_log();
  EXPECT_NE(log.find("release_lev"), std::string::npos);
  EXPECT_EQ(log.find("release_lev"), log.rfind("release_lev")) << log;
}

TEST_F(Cleanup, SecondCallReleasesNothing) {
  NeighbourScript script;
  script.hook_at = "fit";
  script.hook = [](ProcState* s) {
    acquire_everything(s);
    end_step_cleanup(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(s->cleaned_up, 1);
    std::string first = g_releases;
    end_step_cleanup(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(g_releases, first);
  };
  install(script);
  StepResult r = run_step(&run_procedure);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(g_releases, "bridge file file matrix extension data output");
  expect_nothing_alive();
}

TEST_F(Cleanup, StateIsUnlinkedWhenTheStepReturns) {
  install(NeighbourScript{});
  run_step(&run_procedure);
  EXPECT_EQ(host_interface(rt)->session->step_link->procedure->proc_state, nullptr);
}

// Every allocation of a step made to fail in turn: each run ends with 1016 and a clean
// clean-up, or (once the count passes the step's allocations) ends normally.
TEST_F(Cleanup, EveryFailingAllocationEndsWith1016AndCleansUp) {
  int ended_by_memory = 0;
  for (long n = 1; n <= 12; ++n) {
    host_clear_messages(rt);
    NeighbourScript script;
    script.hook_at = "setup";
    script.hook = [](ProcState* s) {
      HostAllocator* main = module_interface()->main_allocator;
      acquire_everything(s);
      main->allocate(main, 64, 0x3006);
    };
    install(script);
    host_fail_nth_allocation(rt, n);
    StepResult r = run_step(&run_procedure);
    host_fail_nth_allocation(rt, 0);
    if (r.status == 1016) {
      ++ended_by_memory;
      EXPECT_TRUE(issued(1, 2)) << "n=" << n;
    } else {
      EXPECT_EQ(r.status, 0) << "n=" << n;
    }
    EXPECT_NE(g_releases.find("output"), std::string::npos) << "n=" << n;
    expect_nothing_alive();
  }
  EXPECT_GE(ended_by_memory, 8);
}

}  // namespace
