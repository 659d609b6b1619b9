// The data pass over datapass.csv (MODEL y = a x, WEIGHT w): each observation's record,
// decoded from the utility files, against the status, entries, response and weight worked
// out by hand from the status rules; the counts and sums of the pass; a utility file the host
// cannot write fails the step with the pass's own ERROR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "host/host_ops.h"
#include "host/message_names.h"
#include "host/step_codes.h"
#include "levelize_harness.h"
#include "mme/data_pass.h"
#include "mme/spill_record.h"
#include "qor/abi/missing_value.h"
#include "qor/host/op_registry.h"
#include "state/proc_state.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

// Columns: 0 Intercept, 1 a=p, 2 a=q, 3 x.
DesignPlan weighted_design() {
  DesignPlan plan;
  plan.classes = {{"a"}};
  plan.continuous = {"x"};
  plan.effects = {EffectPlan{"Intercept"}, EffectPlan{"a", {"a"}}, EffectPlan{"x", {}, {}, {"x"}}};
  plan.responses = {"y"};
  plan.weight = "w";
  return plan;
}

struct Decoded {
  std::int32_t status;
  std::vector<std::int32_t> columns;
  std::vector<double> values;
  std::int32_t fixed_count = 0;
  std::int32_t repeated_level = 0;
  double response = 0;
  double weight = 0;
};

std::vector<Decoded> decode(ProcState* state, void* handle, std::int64_t count) {
  std::vector<Decoded> out;
  if (handle == nullptr) return out;
  host_reset_utility_file(handle, 0);
  std::vector<std::int32_t> indexes(state->work.designs.fixed->column_total + 2, -7);
  std::vector<double> values(state->work.designs.fixed->column_total + 2, -7.0);
  for (std::int64_t i = 0; i < count; ++i) {
    std::int32_t entries = -1;
    Decoded d{read_spill_record(state->work, handle, &entries, indexes.data(), values.data())};
    if (spill_status_has_entries(d.status)) {
      d.columns.assign(indexes.begin(), indexes.begin() + entries);
      d.values.assign(values.begin(), values.begin() + entries);
      d.fixed_count = indexes[entries];
      d.repeated_level = indexes[entries + 1];
      d.response = values[entries];
      d.weight = values[entries + 1];
    } else {
      EXPECT_EQ(entries, 0);
    }
    out.push_back(d);
  }
  return out;
}

// A procedure state over the harness's levelized design, as the set-up leaves it.
struct PassFixture {
  LevelizeHarness harness;
  std::unique_ptr<ProcState> state = std::make_unique<ProcState>();
  SpillFiles files{};
  unsigned char output_request_stand_in[8] = {};

  bool prepare(bool with_output) {
    if (!harness.open("datapass", {}, weighted_design()) || !harness.next_group() || harness.levelize() != LevelizeResult::kDone) {
      return false;
    }
    state->work.levelization = harness.context();
    state->work.designs.fixed = &harness.design();
    state->work.group_pool = harness.context().data_access->group_pool;
    state->work.spill_files = &files;
    state->options.zero_tolerance = 1e-13;
    if (with_output) state->options.output_request = reinterpret_cast<OutputRequest*>(output_request_stand_in);
    return true;
  }
  ~PassFixture() { close_spill_files(state->work); }
};

TEST(DataPass, EveryRowGetsItsRecord) {
  PassFixture f;
  ASSERT_TRUE(f.prepare(true));
  ASSERT_EQ(f.harness.design().column_total, 4);
  ASSERT_EQ(run_data_pass(f.state->options, f.state->work, f.state->results), PassResult::kDone);
  const double m = missing_value();
  struct Case {
    const char* what;
    std::int32_t status;
    std::vector<std::int32_t> columns;
    std::vector<double> values;
    double response;
    double weight;
  };
  const Case cases[] = {
      {"complete", 0, {0, 1, 3}, {1, 1, 1}, 3, 1},
      {"complete weighted", 0, {0, 2, 3}, {1, 1, 2}, 5, 2},
      {"response missing", 2, {0, 1, 3}, {1, 1, 1}, m, 1},
      {"weight zero", 4, {0, 2, 3}, {1, 1, 1}, 4, m},
      {"weight missing", 4, {0, 1, 3}, {1, 1, 1}, 4, m},
      {"response missing and weight negative", 6, {0, 1, 3}, {1, 1, 1}, m, m},
      {"covariate missing: header only", 9, {}, {}, 0, 0},
      // The effects with a level keep their entries: Intercept and x, not a.
      {"level only where the response is missing", 11, {0, 3}, {1, 2}, m, 1},
      {"class value missing", 11, {0, 3}, {1, 1}, 7, 1},
  };
  ASSERT_EQ(f.state->results.obs_read, static_cast<std::int64_t>(std::size(cases)));
  const std::vector<Decoded> all = decode(f.state.get(), f.files.all_file, f.state->results.obs_read);
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = cases[i];
    const Decoded& d = all[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.columns, c.columns);
    EXPECT_EQ(d.values, c.values);
    if (!spill_status_has_entries(d.status)) continue;
    EXPECT_EQ(d.fixed_count, static_cast<std::int32_t>(c.columns.size()));
    EXPECT_EQ(d.repeated_level, -1);
    EXPECT_EQ(is_missing(d.response), is_missing(c.response));
    if (!is_missing(c.response)) { EXPECT_EQ(d.response, c.response); }
    EXPECT_EQ(is_missing(d.weight), is_missing(c.weight));
    if (!is_missing(c.weight)) { EXPECT_EQ(d.weight, c.weight); }
  }

  // Only the two usable rows reach UTDATA, in input order.
  ASSERT_EQ(f.state->work.spill_records, 2);
  const std::vector<Decoded> usable = decode(f.state.get(), f.files.usable_file, f.state->work.spill_records);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].columns, cases[0].columns);
  EXPECT_EQ(usable[1].columns, cases[1].columns);
  EXPECT_EQ(usable[1].weight, 2.0);
  EXPECT_EQ(f.state->work.max_row_length, 3);
}

TEST(DataPass, CountsAndResponseSums) {
  PassFixture f;
  ASSERT_TRUE(f.prepare(false));
  double simple[2 * kSimpleSumSlots] = {};  // x, then the weight
  f.state->work.simple_sums = simple;
  ASSERT_EQ(run_data_pass(f.state->options, f.state->work, f.state->results), PassResult::kDone);
  EXPECT_EQ(f.files.all_file, nullptr);  // no OUTPUT statement: no file of every row
  EXPECT_EQ(f.state->results.obs_read, 9);
  EXPECT_EQ(f.state->results.obs_used, 2);
  EXPECT_EQ(f.state->work.usable_count, 2);
  // Used rows: y = 3 (w 1) and 5 (w 2).
  const ResponseSums& r = f.state->results.response_sums;
  struct Case {
    const char* what;
    double got;
    double expect;
  };
  const Case cases[] = {
      {"mean", r.mean, 4.0},
      {"sum of y^2", r.uncorrected_ss, 34.0},
      {"corrected", r.corrected_ss, 2.0},
      {"weighted mean", r.weighted_mean, 13.0 / 3.0},
      {"weighted sum of y^2", r.weighted_uncorrected_ss, 59.0},
      {"weighted corrected", r.weighted_corrected_ss, 59.0 - 169.0 / 3.0},
      {"minimum", r.minimum, 3.0},
      {"maximum", r.maximum, 5.0},
      {"sum of weights", f.state->results.fit_sums.sum_weights, 3.0},
      {"y'R^-1y", f.state->results.fit_sums.y_rinv_y, 59.0},
      // SIMPLE over the used rows: x = 1, 2 and w = 1, 2.
      {"x mean", simple[0], 1.5},
      {"x standard deviation", simple[1], std::sqrt(0.5)},
      {"x minimum", simple[2], 1.0},
      {"x maximum", simple[3], 2.0},
      {"weight mean", simple[5], 1.5},
      {"weight standard deviation", simple[6], std::sqrt(0.5)},
      {"weight minimum", simple[7], 1.0},
      {"weight maximum", simple[8], 2.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.expect, 1e-12) << c.what;
  ASSERT_EQ(decode(f.state.get(), f.files.usable_file, f.state->work.spill_records).size(), 2u);
}

// The host refuses the data pass's utility files: every write (a full disk), or the flush of
// the records it still buffers when the pass ends. Either way the step ends with the pass's
// own ERROR and a failing status; the pass does not return as if its records were written.
std::int32_t refuse_write(void*, const void*, std::int64_t) { return -1; }
std::int32_t refuse_reset(void*, double) { return -1; }

PassFixture* g_failing_pass = nullptr;
bool g_pass_returned = false;

int run_pass_in_step() {
  run_data_pass(g_failing_pass->state->options, g_failing_pass->state->work, g_failing_pass->state->results);
  g_pass_returned = true;
  return 0;
}

TEST(DataPass, AFileTheHostCannotWriteFailsTheStep) {
  namespace op = qor::host::op;
  struct Case {
    const char* what;
    bool with_output;
    bool refuse_writes;  // else the final flush
  };
  const Case cases[] = {
      {"write of the usable rows", false, true},
      {"write of every row for OUTPUT", true, true},
      {"flush at the end of the pass", false, false},
      {"flush with OUTPUT", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassFixture f;
    ASSERT_TRUE(f.prepare(c.with_output));
    if (c.refuse_writes) {
      host_register_op<op::host_write_utility_file>(f.harness.runtime(), &refuse_write);
    } else {
      host_register_op<op::host_reset_utility_file>(f.harness.runtime(), &refuse_reset);
    }
    g_failing_pass = &f;
    g_pass_returned = false;
    const StepResult result = host_run_step(f.harness.runtime(), HostStep{"TOVARIN", "", 1, {}}, &run_pass_in_step);
    g_failing_pass = nullptr;
    // The end of the step destroyed the group's pool with the rest of the step's memory.
    f.harness.context().data_access->group_pool = nullptr;
    EXPECT_EQ(result.status, kStatusAfterError);
    EXPECT_FALSE(g_pass_returned);
    const auto ids = f.harness.message_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::pair<int, int>{kCatalog, msg::kSpillWriteFailed}), 1);
    // The pass's ERROR says it all: no bare "Host status" line (1/3, 1/4) besides it.
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const auto& id) { return id.first == 1 && (id.second == 3 || id.second == 4); }), 0);
  }
}

}  // namespace
