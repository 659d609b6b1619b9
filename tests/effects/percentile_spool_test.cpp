// Percentile knots read from sorted spool files: with a frequency variable (records of a value
// and its whole frequency) the knots are those of the values repeated by their frequencies, as
// R's quantile(rep(x, f), type = 2) gives them, also for a position below the first value; the
// same values spooled one by one give the same knots.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "design/constructed_effect.h"
#include "effects/constructed_setup.h"
#include "host/host_ops.h"
#include "host/module_globals.h"
#include "qor/host/host.h"

namespace {

class PercentileSpoolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig config;
    config.log = &log_;
    std::string error;
    rt_ = host_create_runtime(config, &error);
    ASSERT_NE(rt_, nullptr) << error;
    install_module_globals(host_interface(rt_), nullptr);
  }
  void TearDown() override {
    for (void*& f : files_) host_delete_utility_file(f, 1, nullptr);
    install_module_globals(nullptr, nullptr);
    host_destroy_runtime(rt_);
  }

  // A one-variable spool whose sorted file holds `records` (value, frequency) pairs, or the
  // values alone without frequencies.
  PercentileSpool spool_of(const std::vector<std::pair<double, double>>& records, bool with_frequency) {
    void* file = nullptr;
    EXPECT_EQ(host_create_utility_file(&file, nullptr), 0);
    files_.push_back(file);
    PercentileSpool s{};
    s.count = 1;
    s.variables = &variable_;
    s.slot_of = &slot_;
    s.sorted_files = &files_.back();
    s.with_frequency = with_frequency ? 1 : 0;
    for (const auto& [value, frequency] : records) {
      const double record[2] = {value, frequency};
      EXPECT_EQ(host_write_utility_file(file, record, with_frequency ? 16 : 8), 0);
      s.observations += 1;
      if (with_frequency) s.frequency_sum += frequency;
    }
    return s;
  }

  HostRuntime* rt_ = nullptr;
  std::ostringstream log_;
  std::vector<void*> files_ = std::vector<void*>();
  std::int32_t variable_ = 0, slot_ = 0;
};

std::vector<double> knots_of(const PercentileSpool& spool, SplineSettings settings, std::int32_t m) {
  std::vector<double> knots(static_cast<std::size_t>(m));
  percentile_knots(spool, 0, m, settings, knots.data());
  return knots;
}

TEST_F(PercentileSpoolFiles, FrequenciesRepeatTheValues) {
  files_.reserve(4);
  // x = 1, 2, 4, 7, 9 with frequencies 1, 1, 3, 3, 2: ten values 1 2 4 4 4 7 7 7 9 9.
  const std::vector<std::pair<double, double>> weighted = {{1, 1}, {2, 1}, {4, 3}, {7, 3}, {9, 2}};
  std::vector<std::pair<double, double>> expanded;
  for (const auto& [value, frequency] : weighted)
    for (int k = 0; k < frequency; ++k) expanded.push_back({value, 1});
  const PercentileSpool with = spool_of(weighted, true);
  const PercentileSpool without = spool_of(expanded, false);

  double list[] = {5, 20, 50, 75};
  SplineSettings percentile_list{};
  percentile_list.percentile_list = list;
  SplineSettings equally_spaced{};
  equally_spaced.percentile_form = kEquallySpacedPercentiles;
  struct Case {
    const char* what;
    SplineSettings settings;
    std::int32_t m;
    std::vector<double> knots;  // quantile(rep(x, f), p, type = 2)
  };
  const Case cases[] = {
      // Positions 0.5 (below 1: the smallest value), 2 and 5 (whole: the mean of two values,
      // here across records) and 7.5.
      {"PERCENTILELIST(5 20 50 75)", percentile_list, 4, {1, 3, 5.5, 7}},
      // Positions 2.5, 5 and 7.5.
      {"PERCENTILES(3)", equally_spaced, 3, {4, 5.5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(knots_of(with, c.settings, c.m), c.knots);
    EXPECT_EQ(knots_of(without, c.settings, c.m), c.knots);
  }
}

}  // namespace
