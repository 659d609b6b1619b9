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
#include "parse/statements/statement_records.h"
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

// One step writing the data set of a model with fixed Intercept and x, a RANDOM intercept
// with SUBJECT=s (s continuous: subjects labelled by number) over `subjects` subjects and a
// second RANDOM statement without SUBJECT= over 3 levels of g; the rows read back without
// blanks and quotes.
std::vector<std::string> solution_rows(std::int32_t subjects, std::vector<double> solution) {
  char pattern[] = "/tmp/qor-blup-test-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  std::ostringstream log, out;
  HostConfig config;
  config.libraries = {{"OUT", folder.string()}};
  config.log = &log;
  config.out = &out;
  std::string error;
  HostRuntime* rt = host_create_runtime(config, &error);
  EXPECT_NE(rt, nullptr) << error;
  if (rt == nullptr) return {};
  install_module_globals(host_interface(rt), reinterpret_cast<void*>(0x5eed));

  ModelEffect fixed_effects[] = {effect("Intercept", 0, 1), effect("x", 1, 1)};
  ModelEffect random_effects[] = {effect("Intercept", 0, 1), effect("g", 1, 3)};
  ModelEffect subject_effects[] = {effect("s", 0, 1)};
  subject_effects[0].continuous_count = 1;
  DesignDescription fixed{}, random{}, subject_design{};
  std::memset(&fixed, 0, sizeof fixed);
  std::memset(&random, 0, sizeof random);
  std::memset(&subject_design, 0, sizeof subject_design);
  fixed.effect_count = 2;
  fixed.effects = fixed_effects;
  random.effect_count = 2;
  random.effects = random_effects;
  subject_design.effect_count = 1;
  subject_design.effects = subject_effects;
  const CovParameterLayout layout = layout_of({term_request(kCovVc, {1}, 1, subjects), term_request(kCovVc, {3})});
  RandomStatement statements[2];
  std::memset(statements, 0, sizeof statements);
  statements[0].effect_count = 1;
  statements[0].subject_index = 0;
  statements[0].subject_effect = &subject_effects[0];
  statements[1].first_effect = 1;
  statements[1].effect_count = 1;
  statements[1].subject_index = -1;

  std::vector<char> label(400, ' '), values(400, ' ');
  std::int32_t widths[4][1] = {};
  DataSetRequest request{};
  EXPECT_TRUE(host_fill_data_set_request("OUT.blup", &request));

  auto state = std::make_unique<ProcState>();
  std::memset(state.get(), 0, sizeof(ProcState));
  state->options.blup = 1;
  state->options.blup_data_set = &request;
  state->options.random_statements = statements;
  state->options.random_statement_count = 2;
  state->work.levelization.design = &fixed;
  state->work.designs.random = &random;
  state->work.designs.subject = &subject_design;
  state->work.cov_layout = const_cast<CovParameterLayout*>(&layout);
  state->work.p = 2;
  state->work.q = subjects + 3;
  state->work.pq = subjects + 5;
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
  std::vector<std::string> rows = read_lines(folder / "blup.csv");
  if (!rows.empty()) rows.erase(rows.begin());  // the variable names
  for (std::string& row : rows) {
    row.erase(std::remove(row.begin(), row.end(), ' '), row.end());
    row.erase(std::remove(row.begin(), row.end(), '"'), row.end());
  }

  g_state = nullptr;
  install_module_globals(nullptr, nullptr);
  host_destroy_runtime(rt);
  std::filesystem::remove_all(folder);
  return rows;
}

// Every row of a statement with SUBJECT= names its subject, also when the BY group has only
// one (as SolutionR and MMEq do); the statement without SUBJECT= leaves the column blank.
TEST(SolutionDataSet, RowsFollowTheColumnsOfTheEquations) {
  const struct {
    const char* what;
    std::int32_t subjects;
    std::vector<double> solution;
    std::vector<std::string> rows;
  } cases[] = {
      {"two subjects",
       2,
       {10.5, -0.25, 1.0, -1.0, 0.5, 0.25, -0.75},
       {"BLUE,Intercept,,10.5", "BLUE,x,,-0.25", "BLUP,Intercept,1,1", "BLUP,Intercept,2,-1", "BLUP,g,,0.5",
        "BLUP,g,,0.25", "BLUP,g,,-0.75"}},
      {"one subject",
       1,
       {10.5, -0.25, 1.5, 0.5, 0.25, -0.75},
       {"BLUE,Intercept,,10.5", "BLUE,x,,-0.25", "BLUP,Intercept,1,1.5", "BLUP,g,,0.5", "BLUP,g,,0.25",
        "BLUP,g,,-0.75"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(solution_rows(c.subjects, c.solution), c.rows);
  }
}

}  // namespace
