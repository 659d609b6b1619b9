// The output driver's order and conditions, and the small tables it and the procedure main
// write: Ranks, MMEqSparsity and Timing. Expected rows and values are worked by hand.
#include <string>
#include <vector>

#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"
#include "report_fixture.h"

namespace report_test {
namespace {

// Needs `c` below every row's width, since `row[c]` is unchecked. A cell that holds a number comes
// back as "<not text>", so a wrong column index shows up as a mismatch and is not skipped.
std::vector<std::string> column(const qt::DocTable& t, std::size_t c) {
  std::vector<std::string> texts;
  for (const auto& row : t.rows) texts.push_back(trimmed(text_of(row[c])));
  return texts;
}

TEST(RanksTable, RowsFollowTheDesigns) {
  struct Case {
    const char* name;
    int p, q;
    std::vector<std::string> rows;
    std::vector<double> values;
  };
  // The three ranks differ (2, 19, 20), so a row that read the wrong field would fail. The value
  // 19 is labelled "Rank of [X Z]" with both designs, "Rank of Z" when p is 0, and has no row when
  // q is 0.
  const Case cases[] = {
      {"fixed and random", 3, 18, {"Rank of X", "Rank of [X Z]", "Rank of the Equations"}, {2, 19, 20}},
      {"random only", 0, 18, {"Rank of Z", "Rank of the Equations"}, {19, 20}},
      {"fixed only", 3, 0, {"Rank of X", "Rank of the Equations"}, {2, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case: the first `table()` call ends the step, and the previous
    // runtime must be destroyed before the next is created.
    ReportHarness h;
    h.state_.work.p = c.p;
    h.state_.work.q = c.q;
    h.state_.results.rank_x = 2;
    h.state_.work.first_rank_c = 19;
    h.state_.results.rank_c = 20;
    ASSERT_EQ(h.run(write_ranks_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(t.template_name, "Stat.Tovarin.Ranks");
    EXPECT_EQ(column(t, 0), c.rows);
    for (std::size_t r = 0; r < c.values.size(); ++r) {
      EXPECT_EQ(number_of(t.rows[r][1]), c.values[r]);
    }
  }
}

TEST(SparsityTable, DensityRoundsUp) {
  struct Case {
    int stored;
    double packed;
    double density;
  };
  // 121 of 1000 is 12.1 percent and shows as 13, while 120 of 1000 is exactly 12 and must not be
  // pushed up to 13. A full triangle, 55 of 55, gives 100. The size of 1000 does not belong to
  // order 10 (10*11/2 = 55), so the density has to come from the packed size passed in.
  const Case cases[] = {{121, 1000, 13}, {120, 1000, 12}, {55, 55, 100}};
  for (const auto& c : cases) {
    ReportHarness h;
    // A lambda is needed because the counts are not a part of the procedure state, and `part_of`
    // rejects such a parameter at compile time. `run` drops the writer's return value; 0 means
    // only that no `HostStepEnd` was thrown.
    ASSERT_EQ(h.run([&](ProcState* s) { return write_sparsity_table(s->work, EquationsSparsity{10, c.stored, c.packed}); }), 0);
    const auto& t = h.table();
    EXPECT_EQ(t.name, "Sparsity");
    EXPECT_EQ(t.template_name, "Stat.Tovarin.MMEqSparsity");
    EXPECT_EQ(column(t, 0), (std::vector<std::string>{"Order of the Equations", "Stored Elements", "Density (Percent)"}));
    EXPECT_EQ(number_of(t.rows[0][1]), 10);
    EXPECT_EQ(number_of(t.rows[1][1]), c.stored);
    EXPECT_EQ(number_of(t.rows[2][1]), c.density);
  }
}

TEST(SparsityTable, CountsComeFromTheEquationsObject) {
  ReportHarness h;
  EquationsSparsity counts{};
  // The harness zeroes the state, so `mme_matrix` is still null here and the reader must report
  // that there are no counts.
  EXPECT_FALSE(read_equations_sparsity(h.state_.work, &counts));
  qor::abi::MatrixObject equations{};
  equations.order = 40;
  equations.stored_elements = 99;
  // 820 = 40*41/2, the packed triangle of order 40.
  equations.packed_size = 820;
  h.state_.work.mme_matrix = &equations;
  ASSERT_TRUE(read_equations_sparsity(h.state_.work, &counts));
  EXPECT_EQ(counts.order, 40);
  EXPECT_EQ(counts.stored_elements, 99);
  EXPECT_EQ(counts.packed_size, 820);
}

TEST(TimingTable, RowsFollowDetailsAndOutput) {
  struct Case {
    const char* name;
    bool details;
    int output_statements;
    std::vector<std::string> rows;
  };
  // DETAILS adds the phases between the statements and the total; the OUTPUT row is expected once
  // there is also an OUTPUT statement.
  const Case cases[] = {
      {"summary", false, 0, {"Reading Statements", "Model Fit", "Total"}},
      {"DETAILS", true, 0,
       {"Reading Statements", "BY-Group Set-up", "Data Pass", "Hypothesis Preparation", "Starting Values", "Model Fit",
        "Result Tables", "Total"}},
      {"DETAILS and OUTPUT", true, 1,
       {"Reading Statements", "BY-Group Set-up", "Data Pass", "Hypothesis Preparation", "Starting Values", "Model Fit",
        "Result Tables", "OUTPUT Data Sets", "Total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    PerformanceRecord performance{};
    performance.details = c.details;
    h.state_.work.phase_times.parse = -0.5;  // a clock step backwards shows as 0
    h.state_.work.phase_times.fit = 2.25;
    h.state_.work.phase_times.total = 3.5;
    h.state_.options.performance = &performance;
    // The writer sees this count through `options.summary`, which the harness points at
    // `summary_`.
    h.summary_.output_statements = c.output_statements;
    ASSERT_EQ(h.run(write_timing_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(column(t, 0), c.rows);
    EXPECT_EQ(number_of(t.rows.front()[1]), 0);
    // The total is the stored 3.5, not the sum of the phases, which would be 0 + 2.25.
    EXPECT_EQ(number_of(t.rows.back()[1]), 3.5);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      EXPECT_EQ(trimmed(text_of(t.rows[r][2])), r + 1 == t.rows.size() ? "-" : "") << r;
    }
  }
}

TEST(ResultsDriver, TablesInOrderUnderTheirConditions) {
  struct Case {
    const char* name;
    int model_kind, ic;
    bool ranks, noinfo;
    std::vector<std::string> tables;
  };
  // RANKS is on in all three cases, so in the last one it is NOINFO that removes the table, while
  // `ic` = 1 removes FitStatistics. OverallANOVA is expected for model kind 0 only.
  const Case cases[] = {
      {"fixed effects only", 0, 3, true, false, {"OverallANOVA", "CovParms", "FitStatistics", "Ranks"}},
      {"random effects", 2, 3, true, false, {"CovParms", "FitStatistics", "Ranks"}},
      {"IC=NONE and RANKS with NOINFO", 2, 1, true, true, {"CovParms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    const char* const names[] = {"Subject"};
    double values[] = {2.0};
    RandomStatement vc{};
    vc.type = kCovVc;
    GroupTerm vc_term{};
    // The group count, parameters per group, total and `param_count` are all 1 to match the
    // one-element arrays; raise them together with the arrays.
    vc_term.group_count = 1;
    vc_term.params_per_group = 1;
    vc_term.param_total = 1;
    vc_term.param_names = names;
    vc_term.values = values;
    double second[1] = {};
    h.state_.options.random_statements = &vc;
    h.state_.options.random_statement_count = 1;
    h.state_.work.random_terms = &vc_term;
    h.state_.work.covparm_work = values;
    h.state_.results.covparm_values = second;
    h.state_.work.param_count = 1;
    h.state_.work.label_widths[3] = 7;
    h.state_.work.model_kind = static_cast<ModelKind>(c.model_kind);
    h.state_.options.ic = c.ic;
    h.state_.options.ranks = c.ranks;
    h.state_.options.noinfo = c.noinfo;
    h.state_.results.obs_used = 10;
    h.state_.work.p = 1;
    h.state_.results.rank_x = 1;
    h.state_.results.fit_sums.minus2_loglik = 40;
    h.state_.results.fit_sums.anova = FixedFitSums{1, 2, 0, 9, 3};
    h.state_.results.residual_variance = 0.25;
    ASSERT_EQ(h.run(write_results_tables), 0);
    // Comparing the whole list checks order and absence as well as presence. The figures set above
    // are not checked here.
    EXPECT_EQ(h.table_names(), c.tables);
  }
}

TEST(ResultsDriver, ResultTablesTimeAccumulates) {
  ReportHarness h;
  PerformanceRecord performance{};
  // Starting from 1.0 tells adding from overwriting: a short run that replaced the value would
  // leave far less than 1. The check allows equality because the elapsed time may be too small to
  // register.
  h.state_.work.phase_times.tables = 1.0;
  h.state_.options.performance = &performance;
  h.state_.options.ic = 1;
  h.state_.work.model_kind = ModelKind::kRandom;
  ASSERT_EQ(h.run(write_results_tables), 0);
  EXPECT_GE(h.state_.work.phase_times.tables, 1.0);
}

}  // namespace
}  // namespace report_test
