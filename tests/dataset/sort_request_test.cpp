// The module's sort request bridge over the stand-in host: utility files of 8- and 16-byte
// records come back ordered by their key, and every closure the bridge made is freed once
// (the host counts live closures and frees of closures that are not alive).

#include <gtest/gtest.h>

#include <cstring>

#include "host/sort_request.h"
#include "host/host_ops.h"
#include "runtime_support.h"

namespace {

namespace op = qor::host::op;

// One run of the bridge. Payloads stay empty for 8-byte records, which hold only the key; for
// 16-byte records they show which record each sorted key came from.
struct BridgeCase {
  const char* what;
  std::int32_t length;
  bool second_routine;
  int record_routines;          // how many of the host's record routines the caller places
  std::vector<double> keys;
  std::vector<double> payloads;  // second double of 16-byte records
  std::vector<double> expected_keys;
  std::vector<double> expected_payloads;
};

TEST(SortBridge, SortsUtilityFilesAndFreesEveryClosureOnce) {
  // With equal keys the payloads prove the order: keys 2, 1, 2, 1 with 10, 20, 30, 40 must give
  // 20, 40 for key 1 and then 10, 30 for key 2, each pair as it was written.
  const BridgeCase cases[] = {
      {"8-byte records", 8, false, 3, {4, -2, 9, 0.5}, {}, {-2, 0.5, 4, 9}, {}},
      {"16-byte records, equal keys stay in order", 16, true, 3, {2, 1, 2, 1}, {10, 20, 30, 40},
       {1, 1, 2, 2}, {20, 40, 10, 30}},
      {"one record routine", 16, false, 1, {3, 1}, {7, 8}, {1, 3}, {8, 7}},
      {"no records", 8, false, 3, {}, {}, {}, {}},
  };
  for (const BridgeCase& c : cases) {
    // A new runtime for each case; its constructor attaches the module to it, so the bridge's
    // calls and the closure counts below belong to the same host.
    dataset_test::TestRuntime runtime;
    void* in = nullptr;
    void* out = nullptr;
    ASSERT_EQ(host_create_utility_file(&in, nullptr), 0);
    ASSERT_EQ(host_create_utility_file(&out, nullptr), 0);
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      // Always two doubles, but c.length decides how many bytes are written, so an 8-byte record
      // takes just the key.
      const double rec[2] = {c.keys[i], c.payloads.empty() ? 0.0 : c.payloads[i]};
      ASSERT_EQ(host_write_utility_file(in, rec, c.length), 0);
    }
    // Writing left the input at its end; it must be rewound for the sort to read from the first
    // record.
    host_rewind_utility_file(in, 0);
    host_rewind_utility_file(out, 0);

    SortInputDescription input{in, c.length, 0, static_cast<std::int64_t>(c.keys.size()), nullptr};
    SortKeyDescription key{0, 8, 1, 1};
    SortRequest request;
    // Zeroed first, so routines the case does not place and closures not yet made are null.
    std::memset(&request, 0, sizeof request);
    HostRoutine* const sort_vector = host_interface(runtime.rt())->vectors[481];
    request.start_routine = reinterpret_cast<SortRoutine>(sort_vector[op::host_sort_start_routine::slot]);
    if (c.second_routine) request.second_routine = reinterpret_cast<SortRoutine>(sort_vector[op::host_sort_secondary_routine::slot]);
    const int record_slots[] = {op::host_sort_first_record_routine::slot, op::host_sort_second_record_routine::slot,
                                op::host_sort_third_record_routine::slot};
    // Only the first c.record_routines places are filled, in slot order; the others keep their
    // null from the memset.
    for (int i = 0; i < c.record_routines; ++i) request.record_routines[i] = reinterpret_cast<SortRoutine>(sort_vector[record_slots[i]]);
    request.input = &input;
    request.output_file = out;
    request.one = 1;
    request.key = &key;

    // Closures may be alive already, so the check compares with this count rather than with zero.
    const std::size_t closures_before = host_live_closure_count(runtime.rt());
    ASSERT_EQ(run_sort_request(&request), 0) << c.what;
    EXPECT_EQ(host_live_closure_count(runtime.rt()), closures_before) << c.what;
    // The live count shows a closure left behind; this one shows a free of a closure that was no
    // longer alive.
    EXPECT_EQ(host_closure_fault_count(runtime.rt()), 0) << c.what;
    // The bridge must also leave no pointer to a freed closure in the caller's request.
    EXPECT_EQ(request.driver_closure, nullptr);
    EXPECT_EQ(request.second_closure, nullptr);
    for (void* closure : request.record_closures) EXPECT_EQ(closure, nullptr) << c.what;

    std::vector<double> keys;
    std::vector<double> payloads;
    double rec[2];
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      // The test does not rewind the output after the sort: the bridge has to hand it back ready
      // to read from its first record.
      ASSERT_EQ(host_read_utility_file(out, rec, c.length), 0) << c.what;
      keys.push_back(rec[0]);
      if (c.length == 16) payloads.push_back(rec[1]);
    }
    // One more read must fail, which catches extra records; in the case with no records it is the
    // only read.
    EXPECT_NE(host_read_utility_file(out, rec, c.length), 0) << c.what;  // nothing more
    EXPECT_EQ(keys, c.expected_keys) << c.what;
    EXPECT_EQ(payloads, c.expected_payloads) << c.what;
  }
}

// A sort service that never calls the driver: the bridge must not free the start routine.
std::int32_t sort_without_driver(SortRequest*) { return 0; }

TEST(SortBridge, DriverNeverCalledFreesOnlyWhatWasMade) {
  dataset_test::TestRuntime runtime;
  // Replaces the host's sort operation in this runtime, so the bridge's call comes back with
  // success and nothing sorted.
  host_register_op<op::host_run_sort>(runtime.rt(), &sort_without_driver);
  // No file and a count of zero are enough, since the replaced service never touches its request.
  SortInputDescription input{nullptr, 8, 0, 0, nullptr};
  SortKeyDescription key{0, 8, 1, 1};
  SortRequest request;
  std::memset(&request, 0, sizeof request);
  HostRoutine* const sort_vector = host_interface(runtime.rt())->vectors[481];
  request.start_routine = reinterpret_cast<SortRoutine>(sort_vector[op::host_sort_start_routine::slot]);
  request.second_routine = reinterpret_cast<SortRoutine>(sort_vector[op::host_sort_secondary_routine::slot]);
  request.record_routines[0] = reinterpret_cast<SortRoutine>(sort_vector[op::host_sort_first_record_routine::slot]);
  request.input = &input;
  request.key = &key;
  const std::size_t closures_before = host_live_closure_count(runtime.rt());
  EXPECT_EQ(run_sort_request(&request), 0);
  // What the bridge made before calling the service must be gone although the driver never ran,
  // and the fault count below would show a free of anything that was not a live closure.
  EXPECT_EQ(host_live_closure_count(runtime.rt()), closures_before);
  EXPECT_EQ(host_closure_fault_count(runtime.rt()), 0);
  for (void* closure : request.record_closures) EXPECT_EQ(closure, nullptr);
}

}  // namespace
