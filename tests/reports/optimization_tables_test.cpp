// OptInfo, IterHistory, ParmSearch and ConvergenceStatus: which rows and columns appear for
// the fit's settings, that streamed rows show the live fields at each call, and that UN
// parameters appear as covariances while the factor is kept.
#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "parse/statements/statement_records.h"
#include "report_fixture.h"

namespace report_test {
namespace {

// The optimization library's status as the bridge reaches it: technique and max gradient.
struct LibraryStatus {
  OptimizerProblem problem{};
  OptimizerCounters counters{};
  OptimizerState state{};
  // The writers go from the bridge to the state and from there to the counters, so all three links
  // are set here. They are addresses inside this object, which must stay in place and alive while
  // the writers run.
  void attach(ProcState& s, std::int32_t technique) {
    problem.technique = technique;
    state.counters = &counters;
    s.work.bridge.problem = &problem;
    s.work.bridge.state = &state;
  }
};

std::vector<std::string> column(const qt::DocTable& t, std::size_t c) {
  std::vector<std::string> texts;
  for (const auto& row : t.rows) texts.push_back(trimmed(text_of(row[c])));
  return texts;
}
// Names in the order in which the columns were defined, so a comparison also checks their order.
std::vector<std::string> column_names(const qt::DocTable& t) {
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  return names;
}

TEST(OptInfoTable, RowsFollowTheSettings) {
  const double dot = std::bit_cast<double>(kDotBits);
  struct Case {
    const char* name;
    // Numeric codes, read off the expected rows: technique 10 appears as Dual Quasi-Newton and 1
    // as None, and method 3 shows EM-REML in place of the technique's name.
    int technique, method, held, noprofile;
    std::vector<double> lowerb;
    int parms;  // 0 no PARMS statement, 1 one with values, 2 one of options alone (no starting values)
    std::vector<std::string> descr, value;
  };
  // The free parameters alone give 3 parameters, 2 lower and 0 upper bounds. The case with one
  // held parameter expects one more of each: 4, 3 and 1. The profiled row goes away when noprofile
  // is set. LOWERB= with 0.5, missing and 0.1 counts as 2 boundaries given, because a missing
  // entry is no boundary.
  const Case cases[] = {
      {"quasi-Newton, profiled", 10, 1, 0, 0, {}, 0,
       {"Optimization Technique", "Parameters in Optimization", "Lower Boundaries", "Upper Boundaries", "Profiled Parameter"},
       {"Dual Quasi-Newton", "3", "2", "0", "Residual Variance"}},
      {"EM-REML with a held parameter and PARMS", 10, 3, 1, 1, {}, 1,
       {"Optimization Technique", "Parameters in Optimization", "Parameters Held Fixed", "Lower Boundaries",
        "Upper Boundaries", "Starting Values From"},
       {"EM-REML", "4", "1", "3", "1", "PARMS Statement"}},
      {"PARMS / NOBOUND gives no starting values", 10, 1, 0, 0, {}, 2,
       {"Optimization Technique", "Parameters in Optimization", "Lower Boundaries", "Upper Boundaries", "Profiled Parameter"},
       {"Dual Quasi-Newton", "3", "2", "0", "Residual Variance"}},
      {"NOITER with LOWERB= of which one is missing", 1, 1, 0, 1, {0.5, dot, 0.1}, 0,
       {"Optimization Technique", "Parameters", "Lower Boundaries Given", "Lower Boundaries", "Upper Boundaries"},
       {"None", "3", "2", "0", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    LibraryStatus library;
    library.attach(h.state_, c.technique);
    h.state_.options.method = static_cast<FitMethod>(c.method);
    h.state_.work.held_count = c.held;
    h.state_.work.noprofile = static_cast<std::uint8_t>(c.noprofile);
    // The options keep a bare pointer to the values, so they point at this local copy, which lives
    // until the end of the case.
    std::vector<double> lowerb = c.lowerb;
    h.state_.options.lowerb_count = static_cast<int>(lowerb.size());
    h.state_.options.lowerb_values = lowerb.data();
    const double values[] = {1.0, 0.5, 2.0, 4.0};
    ParmsStatement parms{};
    if (c.parms == 1) {
      parms.values = values;
      parms.value_count = 4;
      parms.parameter_count = 4;
    }
    // For case 2 the statement is attached with its value count still 0. The writer has to look at
    // the values and not merely at the presence of the statement before it names PARMS as the
    // source.
    if (c.parms != 0) h.state_.options.parms = &parms;
    // Three free parameters: two variances bounded below by 0, one covariance unbounded.
    double lower[] = {0, -DBL_MAX, 0}, upper[] = {DBL_MAX, DBL_MAX, DBL_MAX};
    // The count must match the length of both arrays. A bound of -DBL_MAX below or DBL_MAX above
    // stands for none, which gives the 2 lower and 0 upper boundaries of the expected rows.
    h.block_.free_count = 3;
    h.block_.lower_bounds = lower;
    h.block_.upper_bounds = upper;
    ASSERT_EQ(h.run(write_opt_info_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(t.template_name, "Stat.Tovarin.OptInfo");
    EXPECT_EQ(column(t, 0), c.descr);
    EXPECT_EQ(column(t, 1), c.value);
  }
}

TEST(IterHistoryTable, FirstCallDefinesLaterCallsAddTheLiveValues) {
  ReportHarness h;
  LibraryStatus library;
  library.attach(h.state_, 10);
  // A reference into the library's counters: assigning to it in the loop changes the value that
  // the writer reads at its next call.
  double& max_gradient = library.counters.max_abs_gradient;
  ParameterBlock& b = h.block_;
  // The first call opens the table and defines its columns without sending a row, so three calls
  // leave two rows.
  ASSERT_EQ(h.run(write_iteration_history), 0);
  EXPECT_EQ(h.state_.work.iter_history_open, 1);
  // Iteration, evaluations since the last report, objective and largest gradient.
  const double iterations[][4] = {{1, 3, 1800.5, 0.2}, {2, 2, 1790.25, 0.01}};
  for (const auto& it : iterations) {
    b.shown_iteration = static_cast<int>(it[0]);
    b.evaluations_since_report = static_cast<int>(it[1]);
    // The change is taken before the objective is overwritten, since it needs the previous one:
    // 1800.5 - 1790.25 = 10.25 in the second row. The first iteration has nothing to compare with
    // and gets a missing value.
    b.objective_change = b.shown_iteration == 1 ? std::bit_cast<double>(kDotBits) : b.objective_value - it[2];
    b.objective_value = it[2];
    max_gradient = it[3];
    ASSERT_EQ(h.run(write_iteration_history), 0);
  }
  // The table stays open between calls to take further rows, so it is closed here before its
  // contents are examined.
  end_table(&h.session_);
  const auto& t = h.table();
  EXPECT_EQ(t.title, "Iteration History");
  EXPECT_EQ(column_names(t), (std::vector<std::string>{"Iteration", "Evaluations", "Objective", "Change", "MaxGradient"}));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(number_of(t.rows[0][0]), 1);
  EXPECT_EQ(number_of(t.rows[0][1]), 3);
  EXPECT_EQ(bits_of(t.rows[0][3]), kDotBits);
  EXPECT_EQ(number_of(t.rows[1][2]), 1790.25);
  EXPECT_EQ(number_of(t.rows[1][3]), 10.25);
  EXPECT_EQ(number_of(t.rows[1][4]), 0.01);
}

TEST(IterHistoryTable, ColumnsFollowTheOptions) {
  struct Case {
    const char* name;
    bool itdetails, library_gradient, dud;
    std::vector<std::string> columns;
  };
  // ITDETAILS adds one Parm column for each free parameter, and Gradient columns if the library
  // has a gradient. MaxGradient stays even without that gradient; it is the DUD setting that
  // removes it.
  const Case cases[] = {
      {"plain", false, true, false, {"Iteration", "Evaluations", "Objective", "Change", "MaxGradient"}},
      {"ITDETAILS with a gradient", true, true, false,
       {"Iteration", "Evaluations", "Objective", "Change", "MaxGradient", "Parm1", "Parm2", "Gradient1", "Gradient2"}},
      {"ITDETAILS without a gradient", true, false, false,
       {"Iteration", "Evaluations", "Objective", "Change", "MaxGradient", "Parm1", "Parm2"}},
      {"DUD", false, false, true, {"Iteration", "Evaluations", "Objective", "Change"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    double values[2] = {1, 2}, gradient[2] = {0.5, -0.5};
    LibraryStatus library;
    library.attach(h.state_, 10);
    h.state_.options.itdetails = c.itdetails;
    h.state_.work.dud = c.dud;
    h.block_.free_count = 2;
    h.block_.free_values = values;
    h.block_.gradient_copy = gradient;
    // gradient_copy is filled in each case, so the null pointer here is what makes the difference
    // between having Gradient columns and not.
    h.block_.library_gradient = c.library_gradient ? gradient : nullptr;
    ASSERT_EQ(h.run(write_iteration_history), 0);
    // The second call adds a row, which shows that the row's cells fit the columns the first call
    // defined.
    ASSERT_EQ(h.run(write_iteration_history), 0);
    end_table(&h.session_);
    EXPECT_EQ(column_names(h.table()), c.columns);
    if (c.itdetails) {
      // Five fixed columns come first, so index 5 is the first parameter.
      EXPECT_EQ(h.table().columns[5].label, "Parm1");
    }
  }
}

TEST(IterHistoryTable, SolverRowsRecordTheLastPrintedIteration) {
  ReportHarness h;
  // This method turns the history into that of the solver, with two columns taken from the
  // solver's counter and criterion. No library status is attached, as these rows do not need one.
  h.state_.options.blup_method = BlupMethod::kIoc;
  ASSERT_EQ(h.run(write_iteration_history), 0);
  // The iterations jump from 3 to 6 so that the recorded number can be told from a count of rows,
  // which would be 2.
  for (int iteration : {3, 6}) {
    h.state_.work.solve_counters[0] = iteration;
    h.state_.work.solver_criterion = 1.0 / iteration;
    ASSERT_EQ(h.run(write_iteration_history), 0);
  }
  EXPECT_EQ(h.state_.work.last_printed_solver_iteration, 6);
  end_table(&h.session_);
  EXPECT_EQ(column_names(h.table()), (std::vector<std::string>{"Iteration", "Change"}));
  EXPECT_EQ(number_of(h.table().rows[1][0]), 6);
}

TEST(IterHistoryTable, NlprintOrNoitprintSendNothing) {
  // 0 sets NLPRINT and 1 sets NOITPRINT. Both keep the iteration table from being opened, and the
  // writers still return 0.
  for (int which : {0, 1}) {
    ReportHarness h;
    (which == 0 ? h.state_.options.nlprint : h.state_.options.noitprint) = 1;
    ASSERT_EQ(h.run(write_iteration_history), 0);
    ASSERT_EQ(h.run(write_iteration_history), 0);
    ASSERT_EQ(h.run(write_convergence_status_table), 0);
    EXPECT_EQ(h.state_.work.iter_history_open, 0);
    // NOITPRINT still shows the convergence status.
    EXPECT_EQ(h.items().size(), which == 0 ? 0u : 1u);
  }
}

TEST(ParmSearchTable, UnParametersShowTheirCovarianceAndKeepTheFactor) {
  ReportHarness h;
  // One RANDOM TYPE=UN term of order 2 held as L = [[2, 0], [1, 3]], then the residual.
  double current[] = {2, 1, 3, 7.5}, saved[4] = {};
  RandomStatement un{};
  un.type = kCovUn;
  GroupTerm un_term{};
  un_term.block_order = 2;
  un_term.group_count = 1;
  // The lower triangle of a 2 by 2 matrix has 3 entries, held row by row; the residual follows as
  // the fourth parameter.
  un_term.params_per_group = 3;
  un_term.param_total = 3;
  // The term and covparm_work below share this one array. Covariances written into it for display
  // and not taken back would be read as the factor afterwards.
  un_term.values = current;
  h.state_.options.random_statements = &un;
  h.state_.options.random_statement_count = 1;
  h.state_.work.random_terms = &un_term;
  h.state_.options.has_un_type = 1;
  h.state_.work.param_count = 4;
  h.state_.work.covparm_work = current;
  h.state_.results.covparm_values = saved;
  ParmsStatement parms{};
  h.state_.options.parms = &parms;
  // As with the iteration history, the first call defines the table and sends no row.
  ASSERT_EQ(h.run(write_parm_search_row), 0);
  EXPECT_EQ(h.state_.work.parm_search_open, 1);
  // Two grid points: the factor [[2,0],[1,3]], then [[1,0],[0,2]] with another residual.
  const double points[2][5] = {{2, 1, 3, 7.5, 95.5}, {1, 0, 2, 6.0, 97.25}};
  for (const auto& point : points) {
    // The first four numbers of a point are parameters; the fifth is the objective and goes to the
    // block.
    std::copy(point, point + 4, current);
    h.block_.objective_value = point[4];
    ASSERT_EQ(h.run(write_parm_search_row), 0);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(current[i], point[i]);  // the factor is kept
  }
  end_table(&h.session_);
  const auto& t = h.table();
  EXPECT_EQ(column_names(t), (std::vector<std::string>{"CovP1", "CovP2", "CovP3", "CovP4", "Objective"}));
  EXPECT_EQ(t.columns[0].label, "CovP1");
  ASSERT_EQ(t.rows.size(), 2u);
  // The shown values are the lower triangle of L times its transpose: from [[2,0],[1,3]] come 2*2
  // = 4, 1*2 = 2 and 1*1 + 3*3 = 10. The second point gives 1, 0 and 2*2 = 4. The residual is not
  // part of the UN term and passes unchanged.
  const double shown[2][5] = {{4, 2, 10, 7.5, 95.5}, {1, 0, 4, 6.0, 97.25}};
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(number_of(t.rows[r][c]), shown[r][c]) << r << "," << c;
  }
}

TEST(ConvergenceStatusTable, ReasonStatusAndPositiveDefiniteG) {
  for (int pd : {1, 0}) {
    ReportHarness h;
    const std::string reason = "Convergence criterion (GCONV=1E-8) satisfied.";
    // The text is copied without a terminator, so the length set on the next line is what tells
    // the writer where it ends.
    std::memcpy(h.convergence_, reason.data(), reason.size());
    h.state_.results.convergence_text_length = static_cast<int>(reason.size());
    // The status is the opposite of the G flag in both passes, 0 with 1 and then 1 with 0, so a
    // table with these two columns exchanged would fail.
    h.state_.results.convergence_status = pd == 1 ? 0 : 1;
    h.state_.results.g_positive_definite = static_cast<std::uint8_t>(pd);
    ASSERT_EQ(h.run(write_convergence_status_table), 0);
    const auto& t = h.table();
    EXPECT_EQ(t.template_name, "Stat.Tovarin.ConvergenceStatus");
    EXPECT_EQ(text_of(t.rows[0][0]), reason);
    EXPECT_EQ(number_of(t.rows[0][1]), pd == 1 ? 0 : 1);
    EXPECT_EQ(number_of(t.rows[0][2]), pd);
    // The reason is expected in the log as well as in the table.
    EXPECT_NE(h.log().find(reason), std::string::npos);
  }
}

}  // namespace
}  // namespace report_test
