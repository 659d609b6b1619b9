// Type III hypothesis rows of small designs whose hypotheses are known in closed form
// (two-way with interaction, one-way with a covariate, an aliased effect), and of a
// 400-column design reduced serially and on four workers through the host's options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "design_fixture.h"
#include "host/module_globals.h"
#include "state/proc_state.h"
#include "host/host_ops.h"
#include "inference/type3_hypothesis.h"
#include "numeric/host_sweep_services.h"
#include "numeric/numeric_host.h"
#include "qor/host/host.h"

namespace {

using inference_test::cross_products;
using inference_test::g_calloc;
using inference_test::EffectEntry;
using inference_test::OwnedBasis;
using inference_test::TestDesign;


// Gives the rows of one effect's hypothesis as p-wide vectors, with x reduced to its crossproducts
// first. The coefficients are allocated through g_calloc and belong to this function, so they are
// copied out and then released with std::free. A hypothesis of zero rows comes back as an empty
// vector, which is what the aliased-effect test looks for.
std::vector<std::vector<double>> hypothesis_of(const std::vector<std::vector<double>>& x, TestDesign& d, int effect) {
  const int p = d.design.column_total;
  OwnedBasis b(cross_products(x, p), p, &d.design);
  LMatrix l = effect_hypothesis(3, effect, &b.basis, &g_calloc, nullptr);
  std::vector<std::vector<double>> rows;
  // The rows lie one after another, p coefficients each: with p = 5, row 1 is coefficients 5 to 9.
  for (int r = 0; r < l.rows; ++r) rows.emplace_back(l.coefficients + r * p, l.coefficients + (r + 1) * p);
  std::free(l.coefficients);
  return rows;
}

// Compares entry by entry without rescaling or reordering, so sign, scale and row order all count.
// The sizes are asserted before anything is indexed; a failed ASSERT leaves only this helper, and
// the calling test goes on.
void expect_rows(const std::vector<std::vector<double>>& got, const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size());
    for (std::size_t j = 0; j < want[r].size(); ++j) EXPECT_NEAR(got[r][j], want[r][j], 1e-12) << "row " << r << " column " << j;
  }
}

// Intercept, a1 a2, b1 b2, a1b1 a1b2 a2b1 a2b2 with n_ij observations per cell.
std::vector<std::vector<double>> two_by_two(const int (&counts)[4]) {
  std::vector<std::vector<double>> x;
  for (int cell = 0; cell < 4; ++cell) {
    // Cells run with b fastest: cell 2 is a = 1, b = 0 and gives the row {1, 0, 1, 1, 0, 0, 0, 1,
    // 0}. The expected hypotheses rely on this order of the interaction columns.
    int a = cell / 2, b = cell % 2;
    std::vector<double> row(9, 0.0);
    row[0] = 1;
    row[1 + a] = 1;
    row[3 + b] = 1;
    row[5 + cell] = 1;
    for (int k = 0; k < counts[cell]; ++k) x.push_back(row);
  }
  return x;
}

TEST(TypeThreeHypothesis, TwoByTwoWithInteractionWhateverTheCellCounts) {
  TestDesign d({{"Intercept", {}, {}, 1}, {"A", {0}, {}, 2}, {"B", {1}, {}, 2}, {"A*B", {0, 1}, {}, 4}});
  const int balanced[4] = {1, 1, 1, 1}, unequal[4] = {3, 1, 2, 5};
  // Pointers to whole arrays keep the length 4 in the type, which the reference parameter of
  // two_by_two demands.
  for (const auto* counts : {&balanced, &unequal}) {
    auto x = two_by_two(*counts);
    // a1 - a2, averaged evenly over b. The unequal counts have 3 and 1 observations in the cells
    // of a1, so weighting by observations would give 0.75 and 0.25; the expected coefficients stay
    // at 0.5 for both designs.
    expect_rows(hypothesis_of(x, d, 1), {{0, 1, -1, 0, 0, 0.5, 0.5, -0.5, -0.5}});
    expect_rows(hypothesis_of(x, d, 2), {{0, 0, 0, 1, -1, 0.5, -0.5, 0.5, -0.5}});
    expect_rows(hypothesis_of(x, d, 3), {{0, 0, 0, 0, 0, 1, -1, -1, 1}});
  }
}

// Intercept, a1 a2 a3, x.
std::vector<std::vector<double>> one_way_with_covariate() {
  // The levels get 2, 3 and 2 observations with uneven covariate values, so neither group sizes
  // nor covariate means are balanced. Observation 2, for example, becomes {1, 0, 1, 0, 4}.
  const double xs[] = {1.5, 2, 4, 3.25, 7, 0.5, 6};
  const int levels[] = {0, 0, 1, 1, 1, 2, 2};
  std::vector<std::vector<double>> x;
  for (int i = 0; i < 7; ++i) {
    std::vector<double> row(5, 0.0);
    row[0] = 1;
    row[1 + levels[i]] = 1;
    row[4] = xs[i];
    x.push_back(row);
  }
  return x;
}

TEST(TypeThreeHypothesis, OneWayWithCovariate) {
  TestDesign d({{"Intercept", {}, {}, 1}, {"a", {0}, {}, 3}, {"x", {}, {0}, 1}});
  auto x = one_way_with_covariate();
  // Each level weighs 1/3 although the groups differ in size. The two rows for effect a below
  // compare each earlier level with the last one, and the covariate's coefficient is zero in both.
  expect_rows(hypothesis_of(x, d, 0), {{1, 1.0 / 3, 1.0 / 3, 1.0 / 3, 0}});
  expect_rows(hypothesis_of(x, d, 1), {{0, 1, 0, -1, 0}, {0, 0, 1, -1, 0}});
  expect_rows(hypothesis_of(x, d, 2), {{0, 0, 0, 0, 1}});
}

TEST(TypeThreeHypothesis, EffectAliasedWithAnEarlierEffectHasNoRows) {
  // z repeats x exactly, so nothing of z is left once x is eliminated.
  TestDesign d({{"Intercept", {}, {}, 1}, {"x", {}, {0}, 1}, {"z", {}, {1}, 1}});
  std::vector<std::vector<double>> x = {{1, 1, 1}, {1, 2, 2}, {1, 4, 4}, {1, 3, 3}};
  EXPECT_TRUE(hypothesis_of(x, d, 2).empty());
  // The design has effects 0 to 2, so 7 must yield no rows instead of being used as an index.
  EXPECT_TRUE(hypothesis_of(x, d, 7).empty()) << "an index outside the design";
}

// Steps of the in-host tests report through these.
struct ThreadRun {
  std::vector<std::vector<double>> intercept_rows;
  std::vector<std::vector<double>> a_rows;
};
// host_run_step is given a step function without parameters, so inputs and results pass through
// these globals. The two pointers refer to locals of the test and are valid only while it runs.
ThreadRun g_run;
TestDesign* g_design = nullptr;
OwnedBasis* g_basis = nullptr;

// Takes the route through the procedure state instead of calling effect_hypothesis directly. The
// result holds copies, so it stays usable after reduce_in_step destroys the group pool.
std::vector<std::vector<double>> rows_through_state(ProcState* state, int effect) {
  LMatrix l{};
  build_type_hypothesis_rows(state->options, state->work, 3, effect, &l);
  const int p = state->work.p;
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < l.rows; ++r) rows.emplace_back(l.coefficients + r * p, l.coefficients + (r + 1) * p);
  return rows;
}

// Runs inside the host step with a zeroed state in which only the fields set here differ. The
// basis was built beforehand by the test and is shared by both runs, so only the building of the
// rows is repeated under each option set.
int reduce_in_step() {
  ProcState state{};
  state.work.p = g_design->design.column_total;
  state.options.zeta = 1e-8;
  state.options.test_statement_count = 1;
  state.work.estimability_basis = &g_basis->basis;
  state.work.group_pool = host_create_pool(0, 1024, 0x1002, 0);
  g_run.intercept_rows = rows_through_state(&state, 0);
  g_run.a_rows = rows_through_state(&state, 1);
  host_destroy_pool(state.work.group_pool);
  return 0;
}

// Runs reduce_in_step once in a fresh runtime with the given options. The module globals are
// installed after the runtime exists, because the interface comes from it, and taken out again
// before it is destroyed.
ThreadRun run_with_options(std::vector<std::pair<std::string, std::string>> options) {
  install_numeric_host(NumericHostServices{});
  std::ostringstream log;
  HostConfig config;
  config.options = std::move(options);
  config.log = &log;
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  EXPECT_NE(runtime, nullptr) << error;
  install_module_globals(host_interface(runtime), nullptr);
  // Cleared first, so that a step that stops early leaves empty rows and not those of the previous
  // run.
  g_run = ThreadRun{};
  StepResult result = host_run_step(runtime, HostStep{"TOVARIN", "", 1, {}}, reduce_in_step);
  EXPECT_EQ(result.status, 0) << log.str();
  install_module_globals(nullptr, nullptr);
  host_destroy_runtime(runtime);
  install_host_sweep_services();
  return g_run;
}

TEST(TypeThreeHypothesis, FourWorkersGiveTheSerialRowsOnFourHundredColumns) {
  constexpr int kLevels = 399;
  TestDesign d({{"Intercept", {}, {}, 1}, {"a", {0}, {}, kLevels}});
  std::vector<std::vector<double>> x;
  for (int level = 0; level < kLevels; ++level) {
    std::vector<double> row(kLevels + 1, 0.0);
    row[0] = 1;
    row[1 + level] = 1;
    // Levels get 1, 2 or 3 observations in turn, 798 rows in all, so the design is unbalanced
    // while every level is still observed.
    for (int k = 0; k <= level % 3; ++k) x.push_back(row);
  }
  OwnedBasis basis(cross_products(x, kLevels + 1), kLevels + 1, &d.design);
  g_design = &d;
  g_basis = &basis;
  // CPUCOUNT is 4 in both runs; only THREADS against NOTHREADS separates them.
  ThreadRun threaded = run_with_options({{"CPUCOUNT", "4"}, {"THREADS", ""}});
  ThreadRun serial = run_with_options({{"CPUCOUNT", "4"}, {"NOTHREADS", ""}});
  g_design = nullptr;
  g_basis = nullptr;

  ASSERT_EQ(threaded.intercept_rows.size(), 1u);
  // Compared with ==, not within a tolerance: splitting the work among workers must not change a
  // single value.
  EXPECT_EQ(threaded.intercept_rows, serial.intercept_rows);
  EXPECT_EQ(threaded.a_rows, serial.a_rows);
  std::vector<double> mean(kLevels + 1, 1.0 / kLevels);
  mean[0] = 1;
  expect_rows(threaded.intercept_rows, {mean});
  ASSERT_EQ(threaded.a_rows.size(), static_cast<std::size_t>(kLevels - 1));
  for (int r = 0; r < kLevels - 1; ++r) {
    std::vector<double> difference(kLevels + 1, 0.0);
    // Row r sets level r + 1 against the last level: row 0 has 1 in column 1 and -1 in column 399.
    difference[1 + r] = 1;
    difference[kLevels] = -1;
    expect_rows({threaded.a_rows[r]}, {difference});
  }
}

}  // namespace
