// The threaded level pass against the serial one over the serial fixtures: for every
// worker count (2 x CPUCOUNT at CPUCOUNT 1, 2, 4) and chunk size, the levels, their
// frequencies, their first-seen order (ORDER=DATA) and the combination tables are the
// same; a worker failure gives the failure messages, severity 1012 and the serial result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "levelize/levelize_pool.h"
#include "levelize/threaded_level_pass.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

struct GroupLevels {
  std::vector<std::vector<std::string>> levels;
  std::vector<std::vector<std::int64_t>> frequencies;
  std::vector<std::vector<std::vector<std::int32_t>>> combinations;
  bool operator==(const GroupLevels&) const = default;
};

struct Fixture {
  const char* name;
  const char* member;
  std::vector<std::string> by;
  DesignPlan plan;
};

std::vector<Fixture> fixtures() {
  DesignPlan orders;
  orders.classes = {{"c", 'D'}, {"d", 'F'}, {"n", 'D'}, {"m", 'I'}};
  orders.effects = {EffectPlan{"c*d", {"c", "d"}}, EffectPlan{"n", {"n"}}};
  DesignPlan weighted;
  weighted.classes = {{"a", 'D'}};
  weighted.effects = {EffectPlan{"a", {"a"}}};
  weighted.frequency = "f";
  DesignPlan by;
  by.classes = {{"a", 'D'}, {"b", 'D'}};
  by.continuous = {"x"};
  by.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}}, EffectPlan{"x", {}, {}, {"x"}}};
  return {{"four orders", "orders", {}, orders},
          {"frequency weights", "frequency", {}, weighted},
          {"three BY groups", "by_groups", {"g"}, by}};
}

struct PassResult {
  std::vector<GroupLevels> groups;
  std::vector<std::pair<int, int>> messages;
  std::int32_t worst_severity = 0;
};

PassResult levelize_all(const Fixture& f, std::int32_t workers, std::int32_t chunk_rows,
                 std::int32_t fault = 0) {
  PassResult run;
  LevelizeHarness h;
  if (!h.open(f.member, f.by, f.plan)) {
    ADD_FAILURE() << f.name << ": fixture did not open";
    return run;
  }
  set_level_chunk_rows(chunk_rows);
  set_worker_block_fault(fault);
  while (h.next_group()) {
    h.context().threaded = workers;
    if (h.levelize() != 0) ADD_FAILURE() << f.name << ": levelization failed";
    const DesignDescription& d = h.design();
    GroupLevels g;
    for (int k = 0; k < d.class_count; ++k) {
      g.levels.push_back(h.levels(k));
      const ClassVariable& v = d.classes[k];
      g.frequencies.emplace_back(v.level_frequencies, v.level_frequencies + v.level_count);
    }
    for (int e = 0; e < d.effect_count; ++e) {
      std::vector<std::vector<std::int32_t>> table;
      for (int row = 0; row < d.effects[e].combination_count; ++row) table.push_back(h.combination(e, row));
      g.combinations.push_back(table);
    }
    run.groups.push_back(g);
    run.worst_severity = std::max(run.worst_severity, d.worst_severity);
  }
  run.messages = h.message_ids();
  set_level_chunk_rows(0);
  set_worker_block_fault(0);
  return run;
}

TEST(ThreadedLevels, SameLevelsFrequenciesAndOrderAsTheSerialPass) {
  for (const Fixture& f : fixtures()) {
    const PassResult serial = levelize_all(f, 0, 0);
    ASSERT_FALSE(serial.groups.empty()) << f.name;
    for (std::int32_t cpus : {1, 2, 4})
      for (std::int32_t chunk : {1, 2, 3, 0}) {
        const PassResult threaded = levelize_all(f, 2 * cpus, chunk);
        EXPECT_TRUE(threaded.groups == serial.groups)
            << f.name << ", CPUCOUNT " << cpus << ", chunk " << chunk;
        EXPECT_TRUE(threaded.messages.empty()) << f.name;
      }
  }
}

TEST(ThreadedLevels, WorkerFailureReportsAndFallsBackToTheSerialPass) {
  const Fixture f = fixtures()[0];
  const PassResult serial = levelize_all(f, 0, 0);
  for (std::int32_t nth : {1, 3}) {
    const PassResult failed = levelize_all(f, 4, 1, nth);
    EXPECT_TRUE(failed.groups == serial.groups) << "failing entry " << nth;
    EXPECT_GE(failed.worst_severity, 1012) << nth;
    const auto has = [&](int number) {
      return std::find(failed.messages.begin(), failed.messages.end(), std::pair<int, int>{174, number}) !=
             failed.messages.end();
    };
    EXPECT_TRUE(has(66)) << nth;
    EXPECT_TRUE(has(56)) << nth;
  }
}

}  // namespace
