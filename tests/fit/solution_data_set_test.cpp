// The BLUP= data set written in a live step: "BLUE" rows for the fixed-effect columns in design
// order, then "BLUP" rows term by term, subject by subject, with the solution of each column;
// the Subject column labels subjects by number when the SUBJECT= effect is continuous.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "host/module_globals.h"
#include "state/proc_state.h"
#include "layout_fixtures.h"
#include "output/label_workspace.h"
#include "output/solution_data_set.h"
#include "qor/host/dataset_service.h"
#include "qor/host/host.h"

namespace {

// What the step body writes: a state made by the test.
ProcState* g_state = nullptr;
int g_result = -1;

int write_rows() {
  g_result = write_solution_data_set(g_state->fit_context());
  return 0;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ModelEffect effect(const char* name, std::int32_t first, std::int32_t columns) {
  ModelEffect e;
  std::memset(&e, 0, sizeof e);
  e.name = const_cast<char*>(name);
  e.first_column = first;
  e.column_count = columns;
  return e;
}

TEST(SolutionDataSet, RowsFollowTheColumnsOfTheEquations) {
  char pattern[] = "/tmp/qor-blup-test-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  std::ostringstream log, out;
  HostConfig config;
  config.libraries = {{"OUT", folder.string()}};
  config.log = &log;
  config.out = &out;
  std::string error;
  HostRuntime* rt = host_create_runtime(config, &error);
  ASSERT_NE(rt, nullptr) << error;
  install_module_globals(host_interface(rt), reinterpret_cast<void*>(0x5eed));

  // Fixed: Intercept and x; random: an intercept per subject (2 subjects) and a second term
  // without SUBJECT= over 3 levels of g.
  ModelEffect fixed_effects[] = {effect("Intercept", 0, 1), effect("x", 1, 1)};
  ModelEffect random_effects[] = {effect("Intercept", 0, 1), effect("g", 1, 3)};
  ModelEffect subject_effects[] = {effect("s", 0, 1)};
  subject_effects[0].continuous_count = 1;
  DesignDescription fixed{}, random{}, subjects{};
  std::memset(&fixed, 0, sizeof fixed);
  std::memset(&random, 0, sizeof random);
  std::memset(&subjects, 0, sizeof subjects);
  fixed.effect_count = 2;
  fixed.effects = fixed_effects;
  random.effect_count = 2;
  random.effects = random_effects;
  subjects.effect_count = 1;
  subjects.effects = subject_effects;
  const CovParameterLayout layout = layout_of({term_request(kCovVc, {1}, 1, 2), term_request(kCovVc, {3})});

  std::vector<double> solution = {10.5, -0.25, 1.0, -1.0, 0.5, 0.25, -0.75};
  std::vector<char> label(400, ' '), values(400, ' ');
  std::int32_t widths[4][1] = {};
  DataSetRequest request{};
  ASSERT_TRUE(host_fill_data_set_request("OUT.blup", &request));

  auto state = std::make_unique<ProcState>();
  std::memset(state.get(), 0, sizeof(ProcState));
  state->options.blup = 1;
  state->options.blup_data_set = &request;
  state->work.levelization.design = &fixed;
  state->work.designs.random = &random;
  state->work.designs.subject = &subjects;
  state->work.cov_layout = const_cast<CovParameterLayout*>(&layout);
  state->work.p = 2;
  state->work.q = 5;
  state->work.pq = 7;
  state->work.fixed_columns = 2;
  state->options.subject_count = 1;
  state->results.solution = solution.data();
  state->work.text_buffers[kLabelText] = label.data();
  state->work.text_buffers[kClassValueText] = values.data();
  state->work.value_buffer_length = 400;
  state->work.text_capacity = 400;
  for (int i = 0; i < 4; ++i) state->work.class_arrays[i] = widths[i];
  state->work.label_widths[kSubjectLabelWidth] = 7;
  g_state = state.get();

  const StepResult result = host_run_step(rt, HostStep{"TOVARIN", "", 1, {}}, &write_rows);
  EXPECT_EQ(result.status, 0) << log.str();
  EXPECT_EQ(g_result, 0);
  const std::vector<std::string> lines = read_lines(folder / "blup.csv");
  ASSERT_EQ(lines.size(), 8u) << log.str();
  const std::vector<std::string> expected = {
      "BLUE,Intercept,,10.5", "BLUE,x,,-0.25",
      "BLUP,Intercept,1,1",   "BLUP,Intercept,2,-1",
      "BLUP,g,,0.5",          "BLUP,g,,0.25",         "BLUP,g,,-0.75",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string row = lines[i + 1];
    row.erase(std::remove(row.begin(), row.end(), ' '), row.end());
    row.erase(std::remove(row.begin(), row.end(), '"'), row.end());
    EXPECT_EQ(row, expected[i]) << "row " << i << " of\n" << lines[0];
  }

  g_state = nullptr;
  install_module_globals(nullptr, nullptr);
  host_destroy_runtime(rt);
  std::filesystem::remove_all(folder);
}

}  // namespace
