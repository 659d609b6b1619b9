// The records of random and REPEATED rows, decoded from the utility files after the data pass
// of a whole step: each row's status, equation columns, fixed count and repeated level, the
// REPEATED record counts, and the messages of subjects out of order. The expected records
// are worked out by hand from the status rules and the column layout. The designs share
// their variable tables, so a missing value of any variable reaches every design: such a row
// keeps only its placed fixed entries (status 11).
#include <gtest/gtest.h>

#include <cmath>

#include "hosted_step.h"

namespace {

using setup_test::has_message;
using setup_test::Record;
using setup_test::run_step;
using setup_test::StepRun;

struct RowCase {
  const char* what;
  std::int32_t status;
  std::vector<std::int32_t> columns;
  std::int32_t fixed_count;
};

void expect_rows(const std::vector<Record>& records, const std::vector<RowCase>& cases) {
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(records[i].status, cases[i].status);
    EXPECT_EQ(records[i].columns, cases[i].columns);
    if (records[i].status != 9) {
      EXPECT_EQ(records[i].fixed_count, cases[i].fixed_count);
      EXPECT_EQ(records[i].level, -1);
      EXPECT_EQ(records[i].values, std::vector<double>(cases[i].columns.size(), 1.0));
    }
  }
}

// Subjects s (1, 2) and groups g (A, B) of RANDOM b: column 3 + 4 s + 2 g + b after the
// Intercept and a's two columns.
const char* const kGroupedData =
    "s,g,a,b,y\n"
    "1,A,p,u,1\n1,B,q,v,2\n2,A,p,v,3\n2,B,q,u,.\n2,B,,u,5\n1,A,p,,6\n2,A,p,u,7\n";
const char* const kGroupedStatements = "class s g a b; model y = a; random b / subject=s group=g;";

TEST(SpillRows, RandomEntriesBySubjectAndGroup) {
  const StepRun run = run_step(kGroupedData, kGroupedStatements, true);
  ASSERT_EQ(run.groups.size(), 1u) << run.log;
  const auto& g = run.groups[0];
  EXPECT_EQ(g.q, 8);
  expect_rows(g.all, {
                         {"subject 1, group A, b=u", 0, {0, 1, 3}, 2},
                         {"subject 1, group B, b=v", 0, {0, 2, 6}, 2},
                         {"subject 2, group A, b=v", 0, {0, 1, 8}, 2},
                         {"response missing keeps its random entry", 2, {0, 2, 9}, 2},
                         {"fixed CLASS value missing: placed fixed entries only", 11, {0}, 1},
                         {"random CLASS value missing", 11, {0, 1}, 2},
                         {"subject 2, group A, b=u", 0, {0, 1, 7}, 2},
                     });
  ASSERT_EQ(g.usable.size(), 4u);
  EXPECT_EQ(g.usable[3].columns, (std::vector<std::int32_t>{0, 1, 7}));
  EXPECT_EQ(g.max_row_length, 3);
  EXPECT_NE(run.log.find("NOTE: 3 observations are not used: 1 with a missing response, "
                         "2 with a missing value or an unknown level of a or b in every design.\n"),
            std::string::npos)
      << run.log;
}

TEST(SpillRows, StatusNineWithOutputOnlyForAFixedProduct) {
  // x enters the fixed effect: its missing value gives a header-only record (status 9).
  const StepRun run = run_step("s,x,y\n1,1,1\n1,,2\n2,1,3\n", "class s; model y = x; random intercept / subject=s;", true);
  ASSERT_EQ(run.groups.size(), 1u) << run.log;
  const auto& g = run.groups[0];
  // Columns: Intercept, x; the random intercept of subject s at 2 + s.
  expect_rows(g.all, {{"subject 1", 0, {0, 1, 2}, 2}, {"covariate missing", 9, {}, 0}, {"subject 2", 0, {0, 1, 3}, 2}});
}

TEST(SpillRows, ContinuousSubjectNumbersItsRuns) {
  struct RunCase {
    const char* what;
    const char* data;
    std::int32_t subjects;
    std::vector<std::int32_t> random_columns;  // of the usable rows, after the Intercept's column 0
  };
  const RunCase cases[] = {
      {"c = 7, 7, 3, 3, 7: subjects 0, 0, 1, 1, 2", "c,y\n7,1\n7,2\n3,3\n3,4\n7,5\n", 3, {1, 1, 2, 2, 3}},
      // The row without a value is neither counted nor breaks the run of 7.
      {"c = 7, 7, missing, 7, 3", "c,y\n7,1\n7,2\n.,3\n7,4\n3,5\n", 2, {1, 1, 1, 2}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun run = run_step(c.data, "model y = ; random intercept / subject=c;");
    ASSERT_EQ(run.groups.size(), 1u) << run.log;
    const auto& g = run.groups[0];
    EXPECT_EQ(g.terms[0].subjects, c.subjects);
    std::vector<std::int32_t> random_columns;
    for (const Record& r : g.usable) random_columns.push_back(r.columns.back());
    EXPECT_EQ(random_columns, c.random_columns);
  }
}

TEST(SpillRows, RepeatedLevelsAndRecordCounts) {
  // Levels of t: 1, 2, 3. Subject 1 has all three in order, subject 2 has 3 and 1 and a row
  // without t, which keeps its fixed entry and no level (-1).
  const StepRun run = run_step("id,t,y\n1,1,1\n1,2,2\n1,3,3\n2,3,4\n2,1,5\n2,,6\n",
                               "class id t; model y = ; repeated t / subject=id;", true);
  ASSERT_EQ(run.groups.size(), 1u) << run.log;
  const auto& g = run.groups[0];
  std::vector<std::int32_t> statuses, levels;
  for (const Record& r : g.all) {
    statuses.push_back(r.status);
    levels.push_back(r.level);
  }
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 11}));
  EXPECT_EQ(levels, (std::vector<std::int32_t>{0, 1, 2, 2, 0, -1}));
  EXPECT_EQ(g.all.back().columns, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(g.usable.size(), 5u);
  EXPECT_EQ(g.repeated_counts, (std::vector<std::int32_t>{3, 2}));
}

TEST(SpillRows, RepeatedGroupsCountedPerSubjectAndGroup) {
  // Subject 1: two records in group A, one in B; subject 2: one in A, two in B.
  const StepRun run = run_step("id,g,t,y\n1,A,1,1\n1,A,2,2\n1,B,3,3\n2,A,1,4\n2,B,2,5\n2,B,3,6\n",
                               "class id g t; model y = ; repeated t / subject=id group=g;");
  ASSERT_EQ(run.groups.size(), 1u) << run.log;
  EXPECT_EQ(run.groups[0].repeated_counts, (std::vector<std::int32_t>{2, 1, 1, 2}));
}

TEST(SpillRows, RepeatedSubjectsOutOfOrderEndTheStep) {
  struct OrderCase {
    const char* what;
    const char* data;
    const char* repeated;
    int message;
  };
  const OrderCase cases[] = {
      {"subject 1 comes back after subject 2", "id,g,t,y\n1,A,1,1\n2,A,1,2\n1,A,2,3\n", "repeated t / subject=id;", 24},
      {"group A after group B within subject 1", "id,g,t,y\n1,B,1,1\n1,A,2,2\n2,A,1,3\n",
       "repeated t / subject=id group=g;", 63},
      // Four records for three levels: one level comes twice, which the message names.
      {"subject 1 has level 1 twice", "id,g,t,y\n1,A,1,1\n1,A,2,2\n1,A,3,3\n1,A,1,4\n", "repeated t / subject=id;",
       2778},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun run = run_step(c.data, std::string("class id g t; model y = ; ") + c.repeated);
    EXPECT_EQ(run.status, 1008);
    EXPECT_TRUE(has_message(run, 856, c.message)) << run.log;
  }
}

}  // namespace

namespace {

TEST(SpillRows, InvalidWeightKeepsTheRandomEntries) {
  // Subject s of a random intercept at column 2 + s (after Intercept and x).
  const StepRun run = run_step("s,x,w,y\n1,1,1,1\n1,1,0,2\n2,1,.,3\n2,1,2,.\n",
                               "class s; model y = x; random intercept / subject=s; weight w;", true);
  ASSERT_EQ(run.groups.size(), 1u) << run.log;
  const auto& all = run.groups[0].all;
  ASSERT_EQ(all.size(), 4u);
  const std::int32_t statuses[] = {0, 4, 4, 2};
  const std::vector<std::int32_t> columns[] = {{0, 1, 2}, {0, 1, 2}, {0, 1, 3}, {0, 1, 3}};
  const double weights[] = {1, -1, -1, 2};  // -1: the host missing value
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].status, statuses[i]);
    EXPECT_EQ(all[i].columns, columns[i]);
    if (weights[i] < 0) {
      EXPECT_TRUE(std::isnan(all[i].weight));
    } else {
      EXPECT_EQ(all[i].weight, weights[i]);
    }
  }
}

}  // namespace
