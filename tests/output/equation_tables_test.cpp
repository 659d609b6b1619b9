// The MMEq table and the R tables of whole steps against R (reference/mmeq_*.json and
// rtables_*.json, from make_references.R): [M | r] of the mixed-model equations against the
// dense equations at lme4's covariances (random intercept and slope per subject; a CLASS
// effect with an aliased level), and R, RCorr, CholR, InvR and InvCholR of a complete subject
// and of one that lacks a time against nlme's getVarCov, chol and solve. Also the row labels,
// the subject lists (no numbers, a number past the subjects, a bad number), a subject spread
// over two GROUP= groups, and the size guard of the MMEq table.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "runner_support.h"

namespace {

using namespace output_test;

// The cells of columns first .. first + count - 1 of a JSON table, row by row.
std::vector<std::vector<double>> numeric_block(const json& table, int first, int count) {
  std::vector<std::vector<double>> rows;
  for (const json& row : table["rows"]) {
    std::vector<double> cells;
    for (int k = first; k < first + count; ++k) cells.push_back(row[k].is_number() ? row[k].get<double>() : NAN);
    rows.push_back(cells);
  }
  return rows;
}

// Compares a matrix with its reference, relative to the reference's largest magnitude (at
// least 1); reports the first cell beyond `tolerance` and returns the worst difference.
double compare_matrix(const std::vector<std::vector<double>>& got, const json& want, double tolerance,
                      const std::string& where) {
  EXPECT_EQ(got.size(), want.size()) << where;
  double scale = 1;
  for (const json& row : want)
    for (const json& v : row) scale = std::max(scale, std::fabs(v.get<double>()));
  double worst = 0;
  bool reported = false;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    EXPECT_EQ(got[i].size(), want[i].size()) << where << " row " << i + 1;
    for (std::size_t j = 0; j < got[i].size() && j < want[i].size(); ++j) {
      const double d = std::fabs(got[i][j] - want[i][j].get<double>()) / scale;
      worst = std::isnan(d) ? INFINITY : std::max(worst, d);
      if (!reported && !(d <= tolerance)) {
        ADD_FAILURE() << where << ": (" << i + 1 << ", " << j + 1 << ") is " << got[i][j] << ", R gives " << want[i][j];
        reported = true;
      }
    }
  }
  return worst;
}

struct MmeCase {
  const char* reference;
  const char* data;
  const char* member;
  const char* statements;
  std::vector<std::string> first_effects;  // Effect of the first rows
  const char* subject_column;              // the Subject column's cell of row p + 1 ("" without one)
};

TEST(MmeTable, MatchesTheDenseEquationsOfR) {
  const MmeCase cases[] = {
      {"mmeq_sleepstudy_un.json", "examples/data/sleepstudy.csv", "sleepstudy",
       "class Subject;\n  model Reaction = Days;\n  random intercept Days / subject=Subject type=un;",
       {"Intercept", "Days", "Intercept", "Days"}, "Subject 308"},
      {"mmeq_oats.json", "examples/data/oats.csv", "oats", "class Block Variety;\n  model yield = Variety nitro;\n  random Block;",
       {"Intercept", "Variety", "Variety", "Variety", "nitro", "Block"}, ""},
  };
  for (const MmeCase& c : cases) {
    Library library;
    library.add(c.data, c.member);
    const RunResult run =
        library.run(std::string("proc tovarin data=") + c.member + " mmeq;\n  " + c.statements + "\nrun;\n");
    ASSERT_EQ(run.step_status(), 0) << run.log;
    const std::vector<const json*> tables = find_tables(run.document, "MMEq");
    ASSERT_EQ(tables.size(), 1u) << run.log;
    const json& table = *tables[0];
    const json reference = read_reference(c.reference);
    const int n = static_cast<int>(reference["rows"].size());
    const int first = column_index(table, "Col1");
    ASSERT_GT(first, 0);
    EXPECT_EQ(column_index(table, "Col" + std::to_string(n + 1)), first + n) << "the right-hand side is the last column";
    EXPECT_EQ(column_index(table, "Col" + std::to_string(n + 2)), -1);
    EXPECT_EQ(table["title"], "Mixed Model Equations");
    const double worst = compare_matrix(numeric_block(table, first, n + 1), reference["rows"], 1e-6, c.reference);
    std::printf("%s: worst difference %.2g\n", c.reference, worst);

    const int effect = column_index(table, "Effect"), row = column_index(table, "Row");
    for (std::size_t i = 0; i < c.first_effects.size(); ++i) {
      EXPECT_EQ(table["rows"][i][effect], c.first_effects[i]) << c.reference << " row " << i + 1;
      EXPECT_EQ(table["rows"][i][row], static_cast<int>(i) + 1);
    }
    const int subject = column_index(table, "Subject");
    if (*c.subject_column == '\0') {
      EXPECT_EQ(subject, -1) << c.reference;
    } else {
      ASSERT_GE(subject, 0) << c.reference;
      EXPECT_EQ(table["rows"][0][subject], "") << "fixed rows have a blank Subject";
      EXPECT_EQ(table["rows"][2][subject], c.subject_column);
      EXPECT_EQ(table["rows"][n - 1][subject], "Subject 372");
    }
  }
}

TEST(MmeTableChecker, CatchesAWrongValue) {
  const json want = json::parse("[[1, 2], [2, 5]]");
  EXPECT_NONFATAL_FAILURE(compare_matrix({{1, 2}, {2, 5.01}}, want, 1e-6, "wrong"), "(2, 2) is 5.0");
}

// Above its size limit the table is refused with a warning; the step goes on.
TEST(MmeTable, ALargeSystemIsRefusedWithAWarning) {
  Library library;
  std::ostringstream data;
  data << "x,y\n";
  for (int i = 0; i < 2001; ++i) {
    for (int k = 0; k < 2; ++k) data << i << "," << (i % 5) + ((i * 37 + k * 11) % 17) / 10.0 << "\n";
  }
  library.write("big.csv", data.str());
  const RunResult run = library.run("proc tovarin data=big mmeq;\n  class x;\n  model y = ;\n  random x;\nrun;\n");
  EXPECT_EQ(run.step_status(), 4) << run.log;
  EXPECT_NE(run.log.find("WARNING: The MMEq table is not written: the mixed-model equations have 2002 columns"),
            std::string::npos)
      << run.log;
  EXPECT_TRUE(find_tables(run.document, "MMEq").empty());
  EXPECT_EQ(find_tables(run.document, "CovParms").size(), 1u);
}

const char kRepeatedUn[] = "class id trt time;\n  model y = trt time trt*time;\n  repeated time / subject=id type=un ";

RunResult run_repeated(const Library& library, const std::string& options) {
  return library.run(std::string("proc tovarin data=repeated;\n  ") + kRepeatedUn + options + ";\nrun;\n");
}

TEST(RTables, MatchNlme) {
  Library library;
  library.add("tests/peers/data/repeated.csv", "repeated");
  const RunResult run = run_repeated(library, "r=1,5 rcorr=1,5 rc=1,5 ri=1,5 rci=5,1");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const json reference = read_reference("rtables_repeated_un.json");
  const char* names[] = {"R", "RCorr", "CholR", "InvR", "InvCholR"};
  const char* titles[] = {"Estimated R Matrix for id ", "Estimated R Correlation Matrix for id ",
                          "Cholesky Root of Estimated R Matrix for id ", "Inverse of Estimated R Matrix for id ",
                          "Inverse Cholesky Root of Estimated R Matrix for id "};
  for (int t = 0; t < 5; ++t) {
    const std::vector<const json*> tables = find_tables(run.document, names[t]);
    ASSERT_EQ(tables.size(), 2u) << names[t];
    const char* subjects[] = {"p01", "p05"};
    for (int s = 0; s < 2; ++s) {
      const json& table = *tables[static_cast<std::size_t>(s)];
      const json& want = reference[subjects[s]][names[t]];
      EXPECT_EQ(table["title"], std::string(titles[t]) + subjects[s]);
      const int order = static_cast<int>(want.size());
      EXPECT_EQ(table["columns"].size(), static_cast<std::size_t>(order) + 1) << names[t];
      // nlme's REML covariances agree with ours to about 1e-5.
      const double worst = compare_matrix(numeric_block(table, 1, order), want, 5e-5,
                                          std::string(names[t]) + " " + subjects[s]);
      std::printf("%s %s: worst difference %.2g\n", names[t], subjects[s], worst);
    }
  }
  // The order of the tables of one subject: R, RCorr, CholR, InvR, InvCholR.
  std::vector<std::string> order;
  for (const json& item : run.document["steps"][0]["groups"][0]["items"]) {
    const std::string name = item.value("name", "");
    if (name == "R" || name == "RCorr" || name == "CholR" || name == "InvR" || name == "InvCholR") order.push_back(name);
  }
  const std::vector<std::string> expected = {"R", "RCorr", "CholR", "InvR", "InvCholR",
                                             "R", "RCorr", "CholR", "InvR", "InvCholR"};
  EXPECT_EQ(order, expected);
}

// Which subjects get tables: R without numbers shows the first; a number past the BY group's
// subjects is skipped with a note; a number that is not a whole number from 1 is refused.
TEST(RTables, SubjectLists) {
  Library library;
  library.add("tests/peers/data/repeated.csv", "repeated");
  RunResult run = run_repeated(library, "r");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  std::vector<const json*> tables = find_tables(run.document, "R");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ((*tables[0])["title"], "Estimated R Matrix for id p01");

  run = run_repeated(library, "rcorr=2,400");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  tables = find_tables(run.document, "RCorr");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ((*tables[0])["title"], "Estimated R Correlation Matrix for id p02");
  EXPECT_NE(run.log.find("NOTE: The R tables show only the"), std::string::npos) << run.log;

  for (const char* bad : {"r=0", "r=1.5", "ri=-2"}) {
    run = run_repeated(library, bad);
    EXPECT_GE(run.step_status(), 1000) << bad << "\n" << run.log;
    EXPECT_NE(run.log.find("ERROR: The subject numbers of R=, RC=, RCI=, RCORR= and RI= are whole numbers from 1"),
              std::string::npos)
        << bad << "\n" << run.log;
    EXPECT_TRUE(find_tables(run.document, "R").empty() && find_tables(run.document, "InvR").empty()) << bad;
  }
}

// A subject whose observations fall in two GROUP= groups has one block per group: its 3 + 2
// observations give a 5 x 5 matrix with zeros off the blocks and each group's variance on the
// diagonal (TYPE=VC: the group's residual variance).
TEST(RTables, OneBlockPerGroup) {
  Library library;
  library.write("d.csv",
                "s,g,t,y\n"
                "1,a,1,3.1\n1,a,2,4.0\n1,a,3,2.2\n1,b,1,9.5\n1,b,2,1.0\n"
                "2,a,1,3.6\n2,a,2,2.9\n2,b,1,6.1\n2,b,2,13.4\n2,b,3,-2.0\n"
                "3,a,1,3.3\n3,a,3,3.9\n3,b,1,10.2\n3,b,3,0.5\n");
  const RunResult run = library.run(
      "proc tovarin data=d;\n  class s g t;\n  model y = ;\n  repeated t / subject=s group=g type=vc r=1;\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const std::vector<const json*> tables = find_tables(run.document, "R");
  ASSERT_EQ(tables.size(), 1u) << run.log;
  const std::vector<std::vector<double>> r = numeric_block(*tables[0], 1, 5);
  ASSERT_EQ(r.size(), 5u);
  const std::vector<const json*> cov = find_tables(run.document, "CovParms");
  ASSERT_EQ(cov.size(), 1u);
  const json& rows = (*cov[0])["rows"];
  const int estimate = column_index(*cov[0], "Estimate");
  const double va = rows[0][estimate].get<double>(), vb = rows[1][estimate].get<double>();
  EXPECT_GT(std::fabs(va - vb), 1.0) << "the groups' variances differ in this data";
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      const double want = i != j ? 0.0 : (i < 3 ? va : vb);
      EXPECT_NEAR(r[i][j], want, 1e-9 * std::max(1.0, std::fabs(want))) << "(" << i + 1 << ", " << j + 1 << ")";
    }
  }
}

}  // namespace
