// The threaded level pass against the serial one over the serial fixtures, with threads
// switched on through the host options (THREADS, CPUCOUNT 1, 2, 4 and "_testthread"): the
// levels, their frequencies, their first-seen order (ORDER=DATA) and the combination tables
// are the same; each level keeps the smallest raw value of all its rows; a first range with a
// level every few rows leaves the rest to the serial pass; a worker failure gives the failure
// messages, severity 1012 and the serial result. The serial pass gives the same with its
// look-ahead as without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "levelize/levelize_pool.h"
#include "levelize/raw_value_prefetch.h"
#include "levelize/row_level_store.h"
#include "levelize/thread_options.h"
#include "levelize/threaded_combination_pass.h"
#include "levelize/threaded_level_pass.h"
#include "levelize_harness.h"
#include "reference_file.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

struct GroupLevels {
  std::vector<std::vector<std::string>> levels;
  std::vector<std::vector<std::int64_t>> frequencies;
  std::vector<std::vector<std::vector<std::int32_t>>> combinations;
  std::vector<std::vector<std::int32_t>> stored;  // each row's level indexes in the row store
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
  DesignPlan rounded;
  rounded.classes = {{"r", 'D'}, {"k", 'D'}};
  rounded.effects = {EffectPlan{"r*k", {"r", "k"}}};
  DesignPlan flags;
  flags.classes = {{"a", 'D'}, {"b", 'D'}};
  flags.continuous = {"x"};
  flags.effects = {EffectPlan{"Intercept"}, EffectPlan{"a", {"a"}}, EffectPlan{"a*b", {"a", "b"}},
                   EffectPlan{"x", {}, {}, {"x"}}};
  flags.responses = {"y"};
  flags.weight = "w";
  flags.extra_b = "e";
  DesignPlan incomplete = flags;
  incomplete.flags2 = kDesignKeepIncompleteRows;
  DesignPlan class_response;
  class_response.classes = {{"a", 'D'}, {"y", 'D'}};
  class_response.continuous = {"x"};
  class_response.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"a*y", {"a", "y"}}};
  class_response.responses = {"y"};
  return {{"four orders", "orders", {}, orders},
          {"frequency weights", "frequency", {}, weighted},
          {"three BY groups", "by_groups", {"g"}, by},
          {"rounded values", "rounded", {}, rounded},
          {"excluded rows", "flags", {}, flags},
          {"incomplete rows kept", "flags", {}, incomplete},
          {"a response that is a CLASS variable", "flags", {}, class_response}};
}

// The chunks handed out in the last pass: worker index per row sequence number.
std::map<std::int64_t, std::int32_t> g_worker_of_row;
std::int32_t g_chunks = 0;

void record_chunk(std::int32_t worker, const std::int64_t* sequences, std::int32_t count) {
  ++g_chunks;
  for (std::int32_t i = 0; i < count; ++i) g_worker_of_row[sequences[i]] = worker;
}

struct PassResult {
  std::vector<GroupLevels> groups;
  std::vector<std::pair<int, int>> messages;
  std::int32_t worst_severity = 0;
  std::int32_t chunks = 0;
  std::vector<double> rounded_raw;  // raw value per level of "r" (rounded fixture)
};

void set_option(LevelizeHarness& h, const std::string& name, const std::string& value) {
  std::string error;
  ASSERT_TRUE(host_set_option(h.runtime(), name, value, &error)) << name << ": " << error;
}

// How a threaded run reads its rows and collects its combinations.
struct ThreadedWay {
  bool block_reads = true;            // the workers read their rows through the host's block read
  bool threaded_combinations = false; // the combination pass on the workers despite the row store
};

// Levelizes every BY group; with cpus > 0 threads are asked for through the options.
PassResult levelize_all(const Fixture& f, std::int32_t cpus, std::int32_t chunk_rows, std::int32_t fault = 0,
                        std::int32_t combination_fault = 0, std::int32_t format_fault = 0, ThreadedWay way = {}) {
  PassResult run;
  LevelizeHarness h;
  if (!h.open(f.member, f.by, f.plan)) {
    ADD_FAILURE() << f.name << ": fixture did not open";
    return run;
  }
  if (cpus > 0) {
    set_option(h, "THREADS", "");
    set_option(h, "CPUCOUNT", std::to_string(cpus));
    set_option(h, "_testthread", "1");
  }
  set_level_chunk_rows(chunk_rows);
  set_combination_chunk_rows(chunk_rows);
  set_level_block_reads(way.block_reads);
  set_combination_threads_with_stored_levels(way.threaded_combinations);
  set_worker_block_fault(WorkerPass::levels, fault);
  set_worker_block_fault(WorkerPass::combinations, combination_fault);
  set_worker_block_fault(WorkerPass::formatting, format_fault);
  g_chunks = 0;
  g_worker_of_row.clear();
  set_level_chunk_observer(&record_chunk);
  while (h.next_group()) {
    h.context().threaded = levelize_worker_count(false);
    EXPECT_EQ(h.context().threaded, cpus) << f.name;
    if (h.levelize() != LevelizeResult::kDone) ADD_FAILURE() << f.name << ": levelization failed";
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
    // The later passes take each row's levels from the store: the same after either pass.
    const RowLevelStore* store = h.context().row_level_store;
    EXPECT_TRUE(store != nullptr && store->rows() > 0) << f.name;
    for (std::int64_t i = 0; store != nullptr && i < store->rows(); ++i) {
      const std::int32_t* codes = store->row(d.classes, d.class_count, h.context().data_access->group_number, i);
      if (codes == nullptr) {
        ADD_FAILURE() << f.name << ": row " << i << " not served";
        break;
      }
      g.stored.emplace_back(codes, codes + d.class_count);
    }
    if (std::string(f.member) == "rounded") {
      for (int i = 0; i < d.classes[0].level_count; ++i) run.rounded_raw.push_back(d.classes[0].raw_values[i].number);
    }
    run.groups.push_back(g);
    run.worst_severity = std::max(run.worst_severity, d.worst_severity);
  }
  run.messages = h.message_ids();
  run.chunks = g_chunks;
  set_level_chunk_observer(nullptr);
  set_level_chunk_rows(0);
  set_combination_chunk_rows(0);
  set_level_block_reads(true);
  set_combination_threads_with_stored_levels(false);
  set_worker_block_fault(WorkerPass::levels, 0);
  set_worker_block_fault(WorkerPass::combinations, 0);
  set_worker_block_fault(WorkerPass::formatting, 0);
  return run;
}

TEST(ThreadedLevels, SameLevelsFrequenciesAndOrderAsTheSerialPass) {
  for (const Fixture& f : fixtures()) {
    const PassResult serial = levelize_all(f, 0, 0);
    ASSERT_FALSE(serial.groups.empty()) << f.name;
    EXPECT_EQ(serial.chunks, 0) << f.name;
    // Rows read by the workers or by the step's thread, combinations collected serially from
    // the row store or on the workers.
    for (const ThreadedWay way : {ThreadedWay{true, false}, ThreadedWay{false, false}, ThreadedWay{true, true},
                                  ThreadedWay{false, true}})
      for (std::int32_t cpus : {1, 2, 4})
        for (std::int32_t chunk : {1, 2, 3, 0}) {
          const PassResult threaded = levelize_all(f, cpus, chunk, 0, 0, 0, way);
          EXPECT_TRUE(threaded.groups == serial.groups)
              << f.name << ", CPUCOUNT " << cpus << ", chunk " << chunk << ", block reads " << way.block_reads
              << ", threaded combinations " << way.threaded_combinations;
          EXPECT_GT(threaded.chunks, 0) << f.name << ": the pass ran serially";
          EXPECT_TRUE(threaded.messages.empty()) << f.name;
        }
  }
}

// The serial pass's look-ahead (the stored values of the rows ahead read through the host's
// block read, their hash slots and level nodes loaded early) changes nothing: run on every
// group, with a ring of records small enough to wrap, it gives the levels, frequencies,
// combinations, row codes and messages of the serial pass without it.
TEST(ThreadedLevels, SerialLookAheadGivesTheSerialPassItsOwnResult) {
  for (const Fixture& f : fixtures()) {
    set_level_prefetch_sizes(std::numeric_limits<std::int64_t>::max(), 0, 0);
    const PassResult plain = levelize_all(f, 0, 0);
    set_level_prefetch_sizes(1, 1, RawValuePrefetch::kSmallestRing);
    const PassResult ahead = levelize_all(f, 0, 0);
    set_level_prefetch_sizes(0, 0, 0);
    ASSERT_FALSE(plain.groups.empty()) << f.name;
    EXPECT_TRUE(ahead.groups == plain.groups) << f.name;
    EXPECT_EQ(ahead.messages, plain.messages) << f.name;
    EXPECT_EQ(ahead.worst_severity, plain.worst_severity) << f.name;
  }
}

// The rounded fixture read directly: the value of every data row, in file order.
std::vector<double> rounded_values() {
  std::ifstream in = qor::testing::open_reference("tests/levelize/fixtures/rounded.csv");
  std::string line;
  std::getline(in, line);
  std::vector<double> values;
  while (std::getline(in, line)) values.push_back(std::stod(line.substr(0, line.find(','))));
  return values;
}

// Values 0.55 to 3.25 under the format 4.0 fall into the levels "1", "2" and "3", which
// ORDER=DATA keeps in that order. Each level keeps the smallest value of all its rows, as the
// serial pass does, whichever worker got which row (told by the observer) and however many.
TEST(ThreadedLevels, EachLevelKeepsTheSmallestRawValueOfAllItsRows) {
  const Fixture f = fixtures()[3];
  const std::vector<double> values = rounded_values();
  ASSERT_EQ(values.size(), 60u);
  std::vector<double> expected(3, 1e300);
  for (const double x : values) {
    const auto level = static_cast<std::size_t>(std::llround(x) - 1);
    ASSERT_LT(level, expected.size());
    expected[level] = std::min(expected[level], x);
  }
  EXPECT_EQ(levelize_all(f, 0, 0).rounded_raw, expected) << "serial";
  for (std::int32_t cpus : {2, 4})
    for (std::int32_t chunk : {1, 3, 7}) {
      // Which worker takes which range is up to the scheduler: on a busy machine one worker
      // can take them all. Every pass must keep the smallest values; passes are repeated until
      // one has shared the rows between workers, which is the case this test is about.
      std::size_t most_workers = 0;
      for (int attempt = 0; attempt < 200 && most_workers < 2; ++attempt) {
        const PassResult threaded = levelize_all(f, cpus, chunk);
        // Every row was handed to one worker, each range once.
        ASSERT_EQ(g_worker_of_row.size(), values.size());
        EXPECT_EQ(g_worker_of_row.begin()->first, 1);
        EXPECT_EQ(g_worker_of_row.rbegin()->first, static_cast<std::int64_t>(values.size()));
        std::set<std::int32_t> workers;
        for (const auto& [row, worker] : g_worker_of_row) workers.insert(worker);
        most_workers = std::max(most_workers, workers.size());
        ASSERT_EQ(threaded.rounded_raw, expected)
            << "CPUCOUNT " << cpus << ", chunk " << chunk << ", " << workers.size() << " workers";
      }
      EXPECT_GT(most_workers, 1u) << "CPUCOUNT " << cpus << ", chunk " << chunk << ": one worker had every row";
    }
}

// Where the workers read their own rows, the first range runs alone and decides: a variable
// whose first 60 rows say it has a level every few rows (300 codes over 300 rows: 60 of 60
// new, where one level per 5 rows would show about 38) sends the rest to the serial pass after
// that one range, with the serial pass's results and no message; a design of 10 levels goes on
// in the workers, and so does a pass whose rows the step's thread reads. The first range is
// at most four times the rows that decide: with chunks of 100 rows it has 80, and the ranges
// after it still cover every row once.
TEST(ThreadedLevels, FirstRangeWithALevelEveryFewRowsLeavesTheRestToTheSerialPass) {
  DesignPlan codes;
  codes.classes = {{"few"}, {"code"}};
  codes.effects = {EffectPlan{"few*code", {"few", "code"}}};
  DesignPlan few;
  few.classes = {{"few"}};
  few.effects = {EffectPlan{"few", {"few"}}};
  struct Case {
    Fixture fixture;
    ThreadedWay way;
    std::int32_t chunk_rows;
    bool serial;  // whether the rest goes to the serial pass
  };
  const Case cases[] = {{{"300 codes", "many_levels", {}, codes}, {true, false}, 60, true},
                        {{"300 codes, chunks of 100", "many_levels", {}, codes}, {true, false}, 100, true},
                        {{"10 levels", "many_levels", {}, few}, {true, false}, 60, false},
                        {{"10 levels, chunks of 100", "many_levels", {}, few}, {true, false}, 100, false},
                        {{"300 codes read by the step's thread", "many_levels", {}, codes}, {false, false}, 60, false}};
  set_level_probe_rows(20);
  for (const Case& c : cases) {
    const PassResult serial = levelize_all(c.fixture, 0, 0);
    ASSERT_FALSE(serial.groups.empty()) << c.fixture.name;
    for (const std::int32_t cpus : {1, 4}) {
      const PassResult threaded = levelize_all(c.fixture, cpus, c.chunk_rows, 0, 0, 0, c.way);
      EXPECT_TRUE(threaded.groups == serial.groups) << c.fixture.name << ", CPUCOUNT " << cpus;
      EXPECT_TRUE(threaded.messages.empty()) << c.fixture.name;
      EXPECT_EQ(threaded.worst_severity, serial.worst_severity) << c.fixture.name;
      if (c.serial) {
        EXPECT_EQ(threaded.chunks, 1) << c.fixture.name << ", CPUCOUNT " << cpus;
      } else {
        EXPECT_GT(threaded.chunks, 2) << c.fixture.name << ", CPUCOUNT " << cpus;
      }
    }
  }
  set_level_probe_rows(4096);
}

// A node block that cannot be allocated in a worker of the level pass or of the
// combination pass: 174/66 and 174/56; a value a worker cannot format: 174/66 and 174/55;
// each with severity 1012 and the serial pass's results.
TEST(ThreadedLevels, WorkerFailureReportsAndFallsBackToTheSerialPass) {
  struct Case {
    const char* name;
    std::int32_t level_fault;
    std::int32_t combination_fault;
    std::int32_t format_fault;
    int message;
  };
  const Case cases[] = {{"level pass, first block", 1, 0, 0, 56},
                        {"level pass, third block", 3, 0, 0, 56},
                        {"combination pass, first block", 0, 1, 0, 56},
                        {"combination pass, second block", 0, 2, 0, 56},
                        {"level pass, first value formatted", 0, 0, 1, 55},
                        {"level pass, fourth value formatted", 0, 0, 4, 55}};
  const Fixture f = fixtures()[0];
  const PassResult serial = levelize_all(f, 0, 0);
  for (const Case& c : cases) {
    const PassResult failed =
        levelize_all(f, 2, 1, c.level_fault, c.combination_fault, c.format_fault, ThreadedWay{true, true});
    EXPECT_TRUE(failed.groups == serial.groups) << c.name;
    EXPECT_GE(failed.worst_severity, 1012) << c.name;
    const auto count = [&](int number) {
      return std::count(failed.messages.begin(), failed.messages.end(), std::pair<int, int>{174, number});
    };
    EXPECT_EQ(count(66), 1) << c.name;
    EXPECT_EQ(count(c.message), 1) << c.name;
    EXPECT_EQ(count(c.message == 55 ? 56 : 55), 0) << c.name;
  }
}

// A variable without a single value leaves no usable row: the threaded pass names it as the
// serial pass does (a CLASS variable, then a continuous one), whether the workers read their
// rows or the step's thread reads them for the workers.
TEST(ThreadedLevels, AVariableWithoutAValueIsFoundAsTheSerialPassFindsIt) {
  const struct {
    const char* member;
    std::int32_t empty;  // the CLASS variable a, or after the one CLASS variable the continuous x
  } cases[] = {{"no_levels", 0}, {"no_values", 1}};
  for (const auto& c : cases) {
    DesignPlan plan;
    plan.classes = {{"a", 'D'}};
    plan.continuous = {"x"};
    plan.effects = {EffectPlan{"a", {"a"}}, EffectPlan{"x", {}, {}, {"x"}}};
    for (std::int32_t cpus : {0, 2}) {
      for (bool block_reads : {true, false}) {
        SCOPED_TRACE(std::string(c.member) + ", CPUCOUNT " + std::to_string(cpus) + ", block reads " +
                     std::to_string(block_reads));
        LevelizeHarness h;
        ASSERT_TRUE(h.open(c.member, {}, plan));
        if (cpus > 0) {
          set_option(h, "THREADS", "");
          set_option(h, "CPUCOUNT", std::to_string(cpus));
          set_option(h, "_testthread", "1");
        }
        set_level_chunk_rows(1);
        set_level_block_reads(block_reads);
        ASSERT_TRUE(h.next_group());
        h.context().threaded = levelize_worker_count(false);
        EXPECT_EQ(h.levelize(), LevelizeResult::kNoUsableObservation);
        EXPECT_EQ(h.context().empty_variable, c.empty);
        set_level_chunk_rows(0);
        set_level_block_reads(true);
      }
    }
  }
}

}  // namespace

namespace {

// A host service that ends the step on a worker (memory run out under a request the host never
// refuses), in the level pass and in the combination pass: the process goes on, the step's
// thread ends the step with the worker's status, the out-of-memory message is the only ERROR,
// and neither a worker-failure message nor a serial pass follows.
TEST(ThreadedLevels, WorkerThatEndsTheStepEndsItOnTheStepsThread) {
  struct Case {
    const char* name;
    WorkerPass pass;
    std::int32_t nth;
  };
  const Case cases[] = {{"level pass, first block", WorkerPass::levels, 1},
                        {"level pass, third block", WorkerPass::levels, 3},
                        {"combination pass, first block", WorkerPass::combinations, 1},
                        {"combination pass, second block", WorkerPass::combinations, 2},
                        {"level pass, fourth value formatted", WorkerPass::formatting, 4}};
  const Fixture f = fixtures()[0];
  for (const Case& c : cases) {
    LevelizeHarness h;
    ASSERT_TRUE(h.open(f.member, f.by, f.plan)) << c.name;
    set_option(h, "THREADS", "");
    set_option(h, "CPUCOUNT", "2");
    set_option(h, "_testthread", "1");
    set_level_chunk_rows(1);
    set_combination_chunk_rows(1);
    set_combination_threads_with_stored_levels(true);
    set_worker_block_fault(c.pass, c.nth, WorkerFault::end_step);
    int ended = 0;
    ASSERT_TRUE(h.next_group()) << c.name;
    h.context().threaded = levelize_worker_count(false);
    try {
      h.levelize();
    } catch (const HostStepEnd& end) {
      ended = end.status;
    }
    set_level_chunk_rows(0);
    set_combination_chunk_rows(0);
    set_combination_threads_with_stored_levels(false);
    set_worker_block_fault(c.pass, 0);
    EXPECT_EQ(ended, 1016) << c.name;
    std::vector<std::pair<int, int>> errors;
    for (const IssuedMessage& m : host_issued_messages(h.runtime())) {
      if (m.severity == "ERROR") errors.emplace_back(m.message_set, m.number);
    }
    EXPECT_EQ(errors, (std::vector<std::pair<int, int>>{{1, 15}})) << c.name;
  }
}

}  // namespace
