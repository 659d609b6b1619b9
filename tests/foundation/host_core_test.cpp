// The operation table and the step status: stubs mark exactly their vector's usage byte and
// pass every argument unchanged; an unregistered slot ends the step; fallbacks give way to
// services; non-zero statuses end the step and the highest is kept; the benign-status rule.
#include <gtest/gtest.h>

#include <cstring>

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "host/host_status.h"
#include "host/structured_exception.h"
#include "numeric/checked_math.h"
#include "qor/abi/image_records.h"
#include "host_fixture.h"
#include "qor/host/op_registry.h"

namespace {

namespace op = qor::host::op;

// Arguments as they reached the registered routine. The test compares them with what it passed to
// the stub.
double g_value;
int g_width, g_decimals;
char* g_buffer;
void capture_format_number(double value, std::int32_t width, std::int32_t decimals, char* buffer) {
  g_value = value;
  g_width = width;
  g_decimals = decimals;
  g_buffer = buffer;
}

void* g_handle;
double g_position;
std::int32_t capture_reset(void* handle, double position) {
  g_handle = handle;
  g_position = position;
  // A negative result shows that the sign survives the way back through the stub.
  return -5;
}

class OperationTable : public HostFixture {};

// The arguments are chosen to expose damage: -1.25e-300 would become zero if narrowed to float,
// and the negative width differs from the decimals, so a swap or a lost sign shows.
TEST_F(OperationTable, StubSetsOnlyItsUsageByteAndPassesArguments) {
  host_register_op<op::host_format_number>(rt, &capture_format_number);
  std::uint8_t* usage = host_interface(rt)->usage_bytes;
  std::uint8_t before[512];
  // Copied after the registration and before the call, so that bytes already set by then are not
  // blamed on the stub.
  std::memcpy(before, usage, sizeof before);
  char buffer[16];
  host_format_number(-1.25e-300, -16, 99, buffer);
  EXPECT_EQ(g_value, -1.25e-300);
  EXPECT_EQ(g_width, -16);
  EXPECT_EQ(g_decimals, 99);
  EXPECT_EQ(g_buffer, buffer);
  // Vector 39 is the one of host_format_number; its byte must be 1 and the other 511 unchanged.
  for (int v = 0; v < 512; ++v) EXPECT_EQ(usage[v], v == 39 ? 1 : before[v]) << "vector " << v;
}

TEST_F(OperationTable, DoubleAfterPointerArrivesAndResultComesBack) {
  host_register_op<op::host_reset_utility_file>(rt, &capture_reset);
  int marker;
  EXPECT_EQ(host_reset_utility_file(&marker, -2.0), -5);
  EXPECT_EQ(g_handle, &marker);
  EXPECT_EQ(g_position, -2.0);
  EXPECT_EQ(host_interface(rt)->usage_bytes[48], 1);
}

// Puts the trap back into the slot that host_time_seconds calls. The trap must not return: it ends
// the step with status 1012 and a message naming vector and slot, so the failure line after the
// call is reached only if it does return.
TEST_F(OperationTable, UncalledSlotEndsTheStepWithItsNumbers) {
  host_restore_trap(rt, 164, 4);
  StepResult r = run_step([] {
    host_time_seconds();
    ADD_FAILURE() << "the trap returned";
    return 0;
  });
  EXPECT_TRUE(r.ended_by_host);
  EXPECT_EQ(r.status, 1012);
  ASSERT_TRUE(issued(1, 1));
  EXPECT_NE(log.str().find("Uncalled host slot 164/4"), std::string::npos) << log.str();
}

// The two routines differ only in their result, so 42 or 7 tells which one holds the slot.
std::int32_t service_groups(void*) { return 42; }
std::int32_t fallback_groups(void*) { return 7; }

// The fallback is registered last and is still ignored, so the order of registration does not
// matter once a service is in place.
TEST_F(OperationTable, FallbackNeverReplacesAService) {
  host_register_op<op::host_next_by_group>(rt, &service_groups);
  host_register_fallback_op<op::host_next_by_group>(rt, &fallback_groups);
  EXPECT_EQ(host_next_by_group(nullptr), 42);
}

// A restored trap forgets the service: a fallback takes the slot again.
TEST_F(OperationTable, RestoredTrapForgetsTheService) {
  host_register_op<op::host_next_by_group>(rt, &service_groups);
  // Clears the slot's memory of having a service; without this the fallback below would be refused
  // and 42 would come back.
  host_restore_trap(rt, op::host_next_by_group::vector, op::host_next_by_group::slot);
  host_register_fallback_op<op::host_next_by_group>(rt, &fallback_groups);
  EXPECT_EQ(host_next_by_group(nullptr), 7);
  host_register_fallback_op<op::host_next_by_group>(rt, &service_groups);
  EXPECT_EQ(host_next_by_group(nullptr), 42);  // a fallback gives way to a later fallback
}

// One step per case; ended tells a step that the host cut short from one whose body returned by
// itself.
struct StatusCase {
  const char* name;
  std::vector<int> raised;  // statuses set in order; the first non-zero ends the step
  int status;
  bool ended;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// In the second case the 0 returns, 1012 ends the step and the last 0 is never set, so one call
// returns. In the third, 120 ends the step at once and 3000 is never seen, although it is higher.
const StatusCase kStatusCases[] = {
    {"zero_returns", {0, 0}, 0, false},
    {"nonzero_ends", {0, 1012, 0}, 1012, true},
    {"first_nonzero_is_last_act", {120, 3000}, 120, true},
};

class StepStatus : public HostFixture, public ::testing::WithParamInterface<StatusCase> {};

// Step bodies here are lambdas without captures, so the statuses go in and the count comes out
// through these globals.
std::vector<int> g_raised;
int g_reached;

TEST_P(StepStatus, EndsTheStepOnNonZero) {
  g_raised = GetParam().raised;
  g_reached = 0;
  StepResult r = run_step([] {
    for (int s : g_raised) {
      EXPECT_EQ(host_set_step_status(s, 0), 0);
      // Reached only when the call above returned, which it does for zero alone, so the counter
      // equals the number of leading zeros.
      ++g_reached;
    }
    return 0;
  });
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.ended_by_host, GetParam().ended);
  int expected_reached = 0;
  for (int s : GetParam().raised) {
    if (s != 0) break;
    ++expected_reached;
  }
  EXPECT_EQ(g_reached, expected_reached);
}

INSTANTIATE_TEST_SUITE_P(Cases, StepStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three steps, because a non-zero status ends its step. The highest comes first, so a host that
// kept the last status would report 12 and fail.
TEST_F(OperationTable, WorstStatusIsKeptAcrossSteps) {
  run_step([] { return host_set_step_status(108, 0); });
  run_step([] { return host_set_step_status(0, 0); });
  run_step([] { return host_set_step_status(12, 0); });
  EXPECT_EQ(host_worst_status(rt), 108);
}

struct BenignCase {
  const char* name;
  std::uint32_t status;
  bool benign;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const BenignCase& c, std::ostream* os) { *os << c.name; }

// Each near miss changes one thing in 0x0001F835: bit 21 set, bit 0 flipped or bit 11 clear makes
// it an error, while bits 22 to 31 have no influence. Zero is not benign either, so
// report_host_status must not be called with it unless the step is meant to end.
const BenignCase kBenign[] = {
    {"exact", 0x0001F835u, true},
    {"high_bits_ignored", 0xFFC1F835u, true},
    {"bit_21_set", 0x0021F835u, false},
    {"low_bits_differ", 0x0001F834u, false},
    {"bit_11_clear", 0x0001F035u, false},
    {"zero", 0u, false},
    {"word_error", 0x8000200Du, false},
};

class BenignStatus : public HostFixture, public ::testing::WithParamInterface<BenignCase> {};

std::uint32_t g_status;

// Both outcomes leave a message: 1/4 for a benign status, with the step ending at 0, and 1/3 for
// any other, with status 120.
TEST_P(BenignStatus, ReportsAndEndsTheStepUnlessBenign) {
  g_status = GetParam().status;
  StepResult r = run_step([] {
    report_host_status(g_status);
    return 0;
  });
  EXPECT_EQ(is_benign_host_status(GetParam().status), GetParam().benign);
  EXPECT_EQ(r.status, GetParam().benign ? 0 : 120);
  EXPECT_TRUE(issued(1, GetParam().benign ? 4 : 3));
}

INSTANTIATE_TEST_SUITE_P(Cases, BenignStatus, ::testing::ValuesIn(kBenign),
                         [](const auto& info) { return std::string(info.param.name); });

// A null interface falls back on the kernel's default, which is taken away here. The second call
// passes a pointer that is not null but is no thread interface either, and must give the same stop
// status. The default is put back before the fixture ends.
TEST_F(OperationTable, WaitWithoutAnyThreadInterfaceReturnsStop) {
  HostKernel* k = host_interface(rt)->kernel;
  HostThreadInterface* saved = k->default_thread_interface;
  k->default_thread_interface = nullptr;
  EXPECT_EQ(wait_for_events(nullptr, 0, nullptr, nullptr, 0, -1), 0x803FC009u);
  EXPECT_EQ(wait_for_events(reinterpret_cast<HostThreadInterface*>(k), 0, nullptr, nullptr, 0, -1), 0x803FC009u);
  k->default_thread_interface = saved;
}

// Only the second of two events is set, so the wait must report index 1; which starts at -1 to
// show that it was written. The event still tests as set after the wait and returns the status
// given to set, and the first one stays unset.
TEST_F(OperationTable, WaitReturnsWhenAnEventIsSet) {
  HostKernel* k = host_interface(rt)->kernel;
  HostEvent* events[2] = {k->create_event(k, nullptr, nullptr, nullptr), k->create_event(k, nullptr, nullptr, nullptr)};
  events[1]->set(events[1], 0x803FC002u);
  std::int64_t which = -1;
  EXPECT_EQ(wait_for_events(nullptr, 2, events, &which, 0, -1), 0u);
  EXPECT_EQ(which, 1);
  std::uint32_t status = 0;
  EXPECT_EQ(events[1]->test(events[1], &status), 1);
  EXPECT_EQ(status, 0x803FC002u);
  EXPECT_EQ(events[0]->test(events[0], &status), 0);
  for (HostEvent* e : events) e->destroy(e);
}

}  // namespace

namespace {

// Declared by hand with C linkage, because the module's entry point is found under its unmangled
// name.
extern "C" ImageInformation* mcn_main(HostInterface* interface, void* module_handle);

// A raised structured exception (after mcn_main installed the module's path) ends the step
// with a message and status 1012; the code after the raise never runs.
TEST_F(OperationTable, RaisedFloatingPointExceptionEndsTheStepWith1012) {
  mcn_main(host_interface(rt), kTestModuleHandle);
  g_reached = 0;
  StepResult r = run_step([] {
    // 800 is above the overflow limit of about 709.78, so the exponential raises its overflow
    // code, which the log shows as C0000091.
    exp_checked(800.0);
    ++g_reached;
    return 0;
  });
  // mcn_main installed a handler; it is removed so that it does not outlast this test.
  set_structured_exception_handler(nullptr);
  EXPECT_EQ(r.status, 1012);
  EXPECT_EQ(g_reached, 0);
  EXPECT_TRUE(issued(1, 14));
  EXPECT_NE(log.str().find("C0000091"), std::string::npos) << log.str();
}

int g_thread_runs = 0;
void thread_body(void* argument) { *static_cast<int*>(argument) += 1; }

// The thread adds to the counter without a lock, so the test reads it only after the wait on the
// ended event has returned.
TEST_F(OperationTable, HostThreadRunsAndSetsItsEndedEvent) {
  HostKernel* k = host_interface(rt)->kernel;
  HostEvent* ended = k->create_event(k, nullptr, nullptr, nullptr);
  HostThreadDescription d{};
  d.routine = &thread_body;
  d.argument = &g_thread_runs;
  d.ended = ended;
  d.flags = 0x80000000u;
  // Stops the test on failure, because without a thread nothing would set the event waited for
  // next.
  ASSERT_NE(k->create_thread(k, &d, nullptr, nullptr), nullptr);
  EXPECT_EQ(wait_for_events(nullptr, 1, &ended, nullptr, 1, -1), 0u);
  EXPECT_EQ(g_thread_runs, 1);
  ended->destroy(ended);
}

}  // namespace
