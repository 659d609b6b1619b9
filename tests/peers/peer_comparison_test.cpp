// Tests of the peer checker on small hand-written run documents: it accepts a run that
// agrees within tolerance and reports each deliberately wrong value. Also checks that
// every committed case has a program, a known tolerance class and well-formed numbers.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_comparison.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// QOR_SOURCE_DIR must come from the build as a macro, since nothing here defines it. Only the
// tests that read the committed documents use this path; the checker tests work on the strings
// below and touch no file.
const fs::path kPeers = fs::path(QOR_SOURCE_DIR) / "tests/peers";

// A run of a one-way model with a treatment effect, laid out as the runner writes it:
// the tables sit in a nested group to show that the walk goes through groups.
const char* kRun = R"doc({"steps":[{"procedure":"TOVARIN","status":0,"log":[],"groups":[{"by":null,"items":[
 {"kind":"table","name":"NObs","columns":[{"name":"Label"},{"name":"N"},{"name":"NobsRead"},{"name":"NobsUsed"}],
  "rows":[["Number of Observations Read",44,44,42],["Number of Observations Used",42,44,42]]},
 {"kind":"table","name":"IterHistory","columns":[{"name":"Iteration"},{"name":"Evaluations"},{"name":"Objective"}],
  "rows":[[0,1,1010.0],[1,2,1000.0]]},
 {"kind":"table","name":"ConvergenceStatus","columns":[{"name":"Reason"},{"name":"Status"},{"name":"pdG"}],
  "rows":[["Convergence criterion (GCONV=1e-08) satisfied.",0,1]]},
 {"kind":"table","name":"CovParms","columns":[{"name":"CovParm"},{"name":"Subject"},{"name":"Estimate"}],
  "rows":[["UN(1,1)","Subject",100.0],["UN(2,1)","Subject",0.0],["Residual","",25.0]]},
 {"kind":"group","name":"Results","items":[
  {"kind":"table","name":"FitStatistics","columns":[{"name":"Descr"},{"name":"Value"}],
   "rows":[["-2 Res Log Likelihood",1000.0],["AIC (Smaller is Better)",1004.0]]},
  {"kind":"table","name":"ParameterEstimates",
   "columns":[{"name":"Effect"},{"name":"Trt"},{"name":"Estimate"},{"name":"StdErr"},{"name":"DF"}],
   "rows":[["Intercept",{"missing":"._"},10.0,2.0,40],["Trt","a",1.5,0.5,40],["Trt","b",0.0,{"missing":"."},{"missing":"."}]]},
  {"kind":"table","name":"Tests3","columns":[{"name":"Effect"},{"name":"NumDF"},{"name":"DenDF"},{"name":"FValue"},{"name":"ProbF"}],
   "rows":[["Trt",1,40,9.0,0.0046],["x",1,40,150.0,1e-17]]},
  {"kind":"table","name":"SolutionR",
   "columns":[{"name":"Effect"},{"name":"Subject"},{"name":"Estimate"},{"name":"StdErrPred"}],
   "rows":[["Intercept","Subject  308  ",3.0,1.0],["Intercept","Subject 309",-3.0,1.0]]}]}]}]}]})doc";

// Agrees with kRun in every compared number, so one changed cell gives one difference. Spelling
// may differ where it must not matter: the run writes "Subject  308  " and this holds "Subject
// 308", the null stderr of Trt b stands against a missing cell, and the empty levels of Intercept
// stand against a missing Trt cell.
const char* kExpected = R"doc({"case":"hand","tolerance_class":"optimum","observations":42,"reml_criterion":1000.0,
 "cov_parms":[{"name":"UN(1,1)","subject":"Subject","group":"","estimate":100.0},
              {"name":"UN(2,1)","subject":"Subject","group":"","estimate":0.0},
              {"name":"Residual","subject":"","group":"","estimate":25.0}],
 "fixed":[{"effect":"Intercept","levels":{},"estimate":10.0,"stderr":2.0},
          {"effect":"Trt","levels":{"Trt":"a"},"estimate":1.5,"stderr":0.5},
          {"effect":"Trt","levels":{"Trt":"b"},"estimate":0,"stderr":null}],
 "tests3":[{"effect":"Trt","num_df":1,"den_df":40,"f_value":9.0,"prob_f":0.0046},
           {"effect":"x","num_df":1,"den_df":40,"f_value":150.0,"prob_f":1e-17}],
 "blups":[{"effect":"Intercept","levels":{},"subject":"Subject 308","estimate":3.0,"stderr_pred":1.0},
          {"effect":"Intercept","levels":{},"subject":"Subject 309","estimate":-3.0,"stderr_pred":1.0}]})doc";

// Set by hand rather than read from tolerances.json, because the cases below are chosen to fall
// just inside or outside these values. Editing the committed classes therefore leaves the checker
// cases unaffected, but changing a number here can flip them.
PeerTolerances optimum_tolerances() {
  PeerTolerances t;
  t.reml_criterion = 1e-6;
  t.criterion_above_peer = 1e-6;
  // One value for seven quantities. It splits the zero covariance cases: with 100 as the largest
  // parameter, 5e-3 is 5e-5 and passes, while 0.5 is 5e-3 and is reported.
  t.cov_parms = t.fixed = t.stderr_fixed = t.blup = t.stderr_pred = t.f_value = t.prob_f = 1e-4;
  // Tight enough that degrees of freedom must match apart from rounding, so a DenDF of 39 against
  // 40 is a difference.
  t.df = 1e-9;
  return t;
}

// The item list that holds the named table, and the table's position in it.
std::pair<json*, std::size_t> locate_table(json& items, const std::string& name) {
  // Depth first in document order: an item is tested before its children, and the first match
  // wins. The result is the containing list plus an index, not the table itself, because
  // erase_table needs the list to remove from.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]["kind"] == "table" && items[i]["name"] == name) return {&items, i};
    // The test also keeps the document unchanged: on a non-const json, operator[] with an absent
    // key would insert a null "items" into every table passed on the way.
    if (items[i].contains("items")) {
      auto found = locate_table(items[i]["items"], name);
      if (found.first != nullptr) return found;
    }
  }
  // The null pointer alone means "not found"; the index 0 carries no meaning then. Both callers
  // test the pointer before they use the index.
  return {nullptr, 0};
}

// Returns a reference into the run, so a case can assign to a cell or add and erase rows in place.
// The reference lasts only while the lists around the table stay as they are. Only the first group
// of the first step is searched.
json& table_rows(json& run, const std::string& name) {
  auto [items, i] = locate_table(run["steps"][0]["groups"][0]["items"], name);
  // A misspelt table name must stop the test. Otherwise a case that expects no difference would
  // pass without having changed anything.
  if (items == nullptr) throw std::runtime_error("no table " + name);
  return (*items)[i]["rows"];
}

// Removes the table from whichever list holds it, so a table nested in the Results group goes the
// same way as one at the top. Later items in that list move down one place, so a position found
// earlier must not be reused.
void erase_table(json& run, const std::string& name) {
  auto [items, i] = locate_table(run["steps"][0]["groups"][0]["items"], name);
  if (items == nullptr) throw std::runtime_error("no table " + name);
  items->erase(i);
}

// One change to a freshly parsed run and the outcome it must have. A non-null text demands exactly
// one difference that contains it, so a change that upsets two quantities does not fit this
// record.
struct CheckerCase {
  const char* name;
  std::function<void(json&)> change;  // applied to the agreeing run
  const char* reported;               // text the one difference must hold; null: no difference
};

// Cells are addressed as [row][column] from 0, while the messages count rows from 1: CovParms
// [0][2] is the Estimate in "row 1". Most values sit near a limit. The criterion 1000.0009 is 9e-7
// off and passes at 1e-6, 999.998 is 2e-6 off. For p = 1e-17 the scale is |log p| = 39.14:
// 1.003e-17 is 0.0030/39.14 = 7.7e-5 off and passes at 1e-4, 1.01e-17 is 2.5e-4 off and fails.
const CheckerCase kCheckerCases[] = {
    {"agreeing run", [](json&) {}, nullptr},
    // The step's outcome.
    {"failed step", [](json& r) { r["steps"][0]["status"] = 2000; }, "step status 2000"},
    {"two steps", [](json& r) { r["steps"].push_back(r["steps"][0]); }, "2 steps, expected 1"},
    {"not converged", [](json& r) { table_rows(r, "ConvergenceStatus")[0][1] = 1; }, "ConvergenceStatus: status 1"},
    {"iterations without a convergence status", [](json& r) { erase_table(r, "ConvergenceStatus"); },
     "ConvergenceStatus: table missing"},
    {"no iterations, no convergence status",
     [](json& r) {
       // The status is required only of a run that iterated. The case above drops this table alone
       // and is reported; here the iteration history goes too, so its absence is accepted.
       erase_table(r, "ConvergenceStatus");
       erase_table(r, "IterHistory");
     },
     nullptr},
    {"observations used differ", [](json& r) { table_rows(r, "NObs")[1][1] = 41; }, "Observations Used: got 41"},
    {"no NObs table", [](json& r) { erase_table(r, "NObs"); }, "NObs: table missing"},
    // The criterion, found by its label.
    {"criterion within 1e-6", [](json& r) { table_rows(r, "FitStatistics")[0][1] = 1000.0009; }, nullptr},
    {"criterion beyond 1e-6", [](json& r) { table_rows(r, "FitStatistics")[0][1] = 999.998; },
     "-2 Res Log Likelihood"},
    {"criterion in another row",
     [](json& r) { std::swap(table_rows(r, "FitStatistics")[0], table_rows(r, "FitStatistics")[1]); }, nullptr},
    {"criterion row relabelled", [](json& r) { table_rows(r, "FitStatistics")[0][0] = "-2 Log Likelihood"; },
     "no row \"-2 Res Log Likelihood\""},
    {"no FitStatistics", [](json& r) { erase_table(r, "FitStatistics"); }, "FitStatistics: table missing"},
    // Covariance parameters.
    {"wrong variance", [](json& r) { table_rows(r, "CovParms")[0][2] = 100.02; }, "CovParms row 1 (UN(1,1))"},
    {"wrong parameter name", [](json& r) { table_rows(r, "CovParms")[0][0] = "UN(1,2)"; }, "name UN(1,2)"},
    {"zero parameter near 0", [](json& r) { table_rows(r, "CovParms")[1][2] = 5e-3; }, nullptr},
    {"zero parameter off", [](json& r) { table_rows(r, "CovParms")[1][2] = 0.5; }, "CovParms row 2"},
    {"missing residual row", [](json& r) { table_rows(r, "CovParms").erase(2); }, "2 rows, expected 3"},
    // Fixed effects.
    {"wrong fixed effect", [](json& r) { table_rows(r, "ParameterEstimates")[1][2] = 1.6; }, "Trt Trt=a Estimate"},
    {"aliased column with a standard error", [](json& r) { table_rows(r, "ParameterEstimates")[2][3] = 0.5; },
     "Trt Trt=b StdErr"},
    {"effect name in another case", [](json& r) { table_rows(r, "ParameterEstimates")[0][0] = "intercept "; },
     nullptr},
    {"extra fixed-effect row",
     [](json& r) { table_rows(r, "ParameterEstimates").push_back(json::parse(R"(["Trt","c",0.3,0.5,40])")); },
     "ParameterEstimates Trt Trt=c: extra row"},
    {"fixed-effect row twice",
     [](json& r) { table_rows(r, "ParameterEstimates").push_back(table_rows(r, "ParameterEstimates")[1]); },
     "ParameterEstimates Trt Trt=a: extra row"},
    // Type III tests.
    {"wrong DenDF", [](json& r) { table_rows(r, "Tests3")[0][2] = 39; }, "DenDF"},
    {"missing p-value", [](json& r) { table_rows(r, "Tests3")[0][4] = json{{"missing", "."}}; }, "got missing"},
    {"p-value 1% off", [](json& r) { table_rows(r, "Tests3")[0][4] = 0.004646; }, "Tests3 Trt ProbF"},
    {"tiny p-value within its log tolerance", [](json& r) { table_rows(r, "Tests3")[1][4] = 1.003e-17; }, nullptr},
    {"tiny p-value 1% off", [](json& r) { table_rows(r, "Tests3")[1][4] = 1.01e-17; }, "Tests3 x ProbF"},
    {"tiny p-value as 0", [](json& r) { table_rows(r, "Tests3")[1][4] = 0.0; }, "Tests3 x ProbF: got 0"},
    {"extra test row", [](json& r) { table_rows(r, "Tests3").push_back(json::parse(R"(["Trt*x",1,40,2.0,0.16])")); },
     "Tests3 Trt*x: extra row"},
    // Predictions.
    {"wrong prediction", [](json& r) { table_rows(r, "SolutionR")[1][2] = -3.1; }, "Subject 309] Estimate"},
    {"wrong prediction SD", [](json& r) { table_rows(r, "SolutionR")[0][3] = 1.1; }, "StdErrPred"},
    {"extra prediction row",
     [](json& r) { table_rows(r, "SolutionR").push_back(json::parse(R"(["Intercept","Subject 310",0.5,1.0])")); },
     "SolutionR Intercept [Subject 310]: extra row"},
    {"prediction row lost", [](json& r) { table_rows(r, "SolutionR").erase(0); }, "Subject 308]: row missing"},
};

TEST(PeerChecker, ReportsEachWrongValueOnce) {
  const json expected = json::parse(kExpected);
  for (const CheckerCase& c : kCheckerCases) {
    // Parsed anew for each case, because the change edits the document in place and would
    // otherwise carry over into the next case.
    json run = json::parse(kRun);
    c.change(run);
    std::vector<std::string> d = compare_with_peer(run, expected, optimum_tolerances());
    if (c.reported == nullptr) {
      EXPECT_TRUE(d.empty()) << c.name << ": " << (d.empty() ? "" : d[0]);
    } else {
      // ASSERT rather than EXPECT, since the next line reads d[0] and needs it to exist. A wrong
      // count leaves the whole test, so the cases after it do not run.
      ASSERT_EQ(d.size(), 1u) << c.name << (d.empty() ? "" : ": " + d[0]);
      EXPECT_NE(d[0].find(c.reported), std::string::npos) << c.name << ": " << d[0];
    }
  }
}

// Where the class allows no rise of the criterion, a run below the peer's agrees and one
// above it by more than the allowance does not, however close to the peer.
TEST(PeerChecker, CriterionNotAboveThePeers) {
  const json expected = json::parse(kExpected);
  PeerTolerances t = optimum_tolerances();
  // Only the upward side is tightened; the two-sided tolerance stays at 1e-6. At a peer value of
  // 1000 the allowed rise is 1e-9: 5e-10 above passes and 2e-9 above fails. 999.9995 and 1000.0005
  // are both 5e-7 off, yet only the one below agrees.
  t.criterion_above_peer = 1e-12;
  struct {
    double criterion;
    bool agrees;
  } cases[] = {{1000.0, true}, {999.9995, true}, {1000.0 + 5e-10, true}, {1000.0 + 2e-9, false}, {1000.0005, false}};
  for (const auto& c : cases) {
    json run = json::parse(kRun);
    table_rows(run, "FitStatistics")[0][1] = c.criterion;
    std::vector<std::string> d = compare_with_peer(run, expected, t);
    EXPECT_EQ(d.empty(), c.agrees) << c.criterion;
    if (!d.empty()) {
      // The message must name the one-sided rule, which shows that this limit and not the
      // two-sided one rejected the run.
      EXPECT_NE(d[0].find("above the peer's"), std::string::npos) << d[0];
    }
  }
}

// A table the run writes but the peer has no numbers for is rows nobody checked.
TEST(PeerChecker, TablesWithoutPeerNumbers) {
  // These keys stand for ParameterEstimates, Tests3 and SolutionR, which the run still holds. Each
  // pass erases one key from its own copy of the expected document.
  for (const char* key : {"fixed", "tests3", "blups"}) {
    json expected = json::parse(kExpected);
    expected.erase(key);
    std::vector<std::string> d = compare_with_peer(json::parse(kRun), expected, optimum_tolerances());
    // The table counts once, not once per row: without "fixed" there is a single difference
    // although ParameterEstimates has three rows.
    ASSERT_EQ(d.size(), 1u) << key;
    EXPECT_NE(d[0].find("the peer has no numbers"), std::string::npos) << d[0];
  }
}

// A relabelled row is one the peer lacks and leaves the peer's row unmatched.
TEST(PeerChecker, RelabelledRowIsMissingAndExtra) {
  json run = json::parse(kRun);
  // Levels are matched with regard to case, so "A" is not "a". Effect names are not: the case
  // table above accepts "intercept " for Intercept.
  table_rows(run, "ParameterEstimates")[1][1] = "A";
  std::vector<std::string> d = compare_with_peer(run, json::parse(kExpected), optimum_tolerances());
  ASSERT_EQ(d.size(), 2u);
  // The order is part of the check: the unmatched peer row is reported first, the extra run row
  // after it.
  EXPECT_NE(d[0].find("Trt Trt=a: row missing"), std::string::npos) << d[0];
  EXPECT_NE(d[1].find("Trt Trt=A: extra row"), std::string::npos) << d[1];
}

// The agreement achieved is the worst deviation per quantity in units of its scale: what the
// tolerance must at least allow.
TEST(PeerChecker, ReportsTheAgreementAchieved) {
  const json expected = json::parse(kExpected);
  json run = json::parse(kRun);
  PeerTolerances achieved;
  ASSERT_TRUE(compare_with_peer(run, expected, optimum_tolerances(), &achieved).empty());
  // Compared as text because the record has no equality operator. A default record is all zeros,
  // which is what a run identical to the peer must achieve.
  EXPECT_EQ(tolerances_text(achieved), tolerances_text(PeerTolerances{}));
  table_rows(run, "FitStatistics")[0][1] = 1000.0005;          // 5e-7 relative
  table_rows(run, "CovParms")[1][2] = 2e-3;                    // 2e-5 of the largest, 100
  table_rows(run, "ParameterEstimates")[1][2] = 1.5 + 2.5e-5;  // 5e-5 of max(1.5, 0.5)
  // Multiplying p by exp(L * 2e-5), where L = -ln(1e-17) = 39.1439..., moves log p by 2e-5 of its
  // own size. p itself grows by about 0.08%.
  table_rows(run, "Tests3")[1][4] = 1e-17 * std::exp(39.1439465808987 * 2e-5);  // 2e-5 of |log p|
  // The four deviations stay within tolerance, so the list is still empty. The agreement has to be
  // filled in for runs that pass, not only for those that fail.
  ASSERT_TRUE(compare_with_peer(run, expected, optimum_tolerances(), &achieved).empty());
  EXPECT_NEAR(achieved.reml_criterion, 5e-7, 1e-12);
  EXPECT_NEAR(achieved.cov_parms, 2e-5, 1e-12);
  // The estimate moved by 2.5e-5 and its scale is 1.5, the larger of the estimate and its standard
  // error: 2.5e-5 / 1.5 = 1.6667e-5.
  EXPECT_NEAR(achieved.fixed, 1.6667e-5, 1e-9);
  EXPECT_NEAR(achieved.prob_f, 2e-5, 1e-9);
  // Exact comparison is right here: SolutionR was not touched, so its deviations are exactly 0.
  EXPECT_EQ(achieved.blup, 0);
}

// Without denominator DF the expected DenDF is null: an infinite or missing cell agrees,
// a finite one does not.
TEST(PeerChecker, MissingDenominatorDf) {
  json expected = json::parse(kExpected);
  // Only the Trt row loses its denominator; the row for x keeps 40 and is compared as before.
  expected["tests3"][0]["den_df"] = nullptr;
  struct {
    json cell;
    bool agrees;
  } cases[] = {{json{{"missing", ".I"}}, true}, {json{{"missing", "."}}, true}, {json(40), false}};
  // The finite cell is written json(40) with parentheses, because braces can make the one-element
  // array [40] instead of a number.
  for (const auto& c : cases) {
    json run = json::parse(kRun);
    table_rows(run, "Tests3")[0][2] = c.cell;
    EXPECT_EQ(compare_with_peer(run, expected, optimum_tolerances()).empty(), c.agrees) << c.cell.dump();
  }
}

// The tables of LSMEANS, ESTIMATE and CONTRAST statements: compared table by table and row by
// row in order, labels included, so a row out of its documented order is a difference.
const char* kInferenceRun = R"doc({"steps":[{"procedure":"TOVARIN","status":0,"log":[],"groups":[{"by":null,"items":[
 {"kind":"table","name":"LSMeans","columns":[{"name":"Effect"},{"name":"Trt"},{"name":"Estimate"},{"name":"StdErr"},
  {"name":"DF"},{"name":"tValue"},{"name":"Probt"},{"name":"Cov1"},{"name":"Cov2"},{"name":"Cov3"},{"name":"Corr1"},
  {"name":"Corr2"},{"name":"Corr3"}],
  "rows":[["Trt","a",10.0,2.0,40,5.0,1e-5,4.0,1.0,{"missing":"."},1,0.25,{"missing":"."}],
          ["Trt","b",12.0,2.0,40,6.0,4e-7,1.0,4.0,{"missing":"."},0.25,1,{"missing":"."}]]},
 {"kind":"table","name":"Diffs","columns":[{"name":"Effect"},{"name":"Trt"},{"name":"_Trt"},{"name":"Estimate"},
  {"name":"StdErr"},{"name":"DF"},{"name":"tValue"},{"name":"Probt"}],
  "rows":[["Trt","a","b",-2.0,2.449,40,-0.8165,0.419],["Trt","b","a",2.0,2.449,40,0.8165,0.209]]},
 {"kind":"table","name":"Estimates","columns":[{"name":"Label"},{"name":"Estimate"},{"name":"StdErr"},{"name":"DF"},
  {"name":"tValue"},{"name":"Probt"},{"name":"Alpha"},{"name":"Lower"},{"name":"Upper"}],
  "rows":[["a - b",-2.0,2.449,40,-0.8165,0.419,0.05,-6.95,2.95]]},
 {"kind":"table","name":"Contrasts","columns":[{"name":"Label"},{"name":"NumDF"},{"name":"DenDF"},{"name":"FValue"},
  {"name":"ProbF"}],"rows":[["a = b",1,40,0.6667,0.419]]}]}]}]})doc";

// "lsmeans" and "diffs" hold a list of tables, each a list of rows, while "estimates" and
// "contrasts" are plain lists of rows. "cov" and "corr" have two entries against three columns in
// the run, so Cov3 and Corr3 must be missing there. There is no criterion or observation count, so
// the run needs no FitStatistics or NObs table.
const char* kInferenceExpected = R"doc({"case":"hand","tolerance_class":"optimum",
 "lsmeans":[[{"effect":"Trt","levels":{"Trt":"a"},"estimate":10.0,"stderr":2.0,"df":40,"t_value":5.0,"probt":1e-5,
              "cov":[4.0,1.0],"corr":[1,0.25]},
             {"effect":"Trt","levels":{"Trt":"b"},"estimate":12.0,"stderr":2.0,"df":40,"t_value":6.0,"probt":4e-7,
              "cov":[1.0,4.0],"corr":[0.25,1]}]],
 "diffs":[[{"effect":"Trt","levels":{"Trt":"a","_Trt":"b"},"estimate":-2.0,"stderr":2.449,"df":40,"t_value":-0.8165,
            "probt":0.419},
           {"effect":"Trt","levels":{"Trt":"b","_Trt":"a"},"estimate":2.0,"stderr":2.449,"df":40,"t_value":0.8165,
            "probt":0.209}]],
 "estimates":[{"label":"a - b","estimate":-2.0,"stderr":2.449,"df":40,"t_value":-0.8165,"probt":0.419,"alpha":0.05,
               "lower":-6.95,"upper":2.95}],
 "contrasts":[{"label":"a = b","num_df":1,"den_df":40,"f_value":0.6667,"prob_f":0.419}]})doc";

// Messages number the table as well as the row, both from 1, as in "LSMeans 1 row 2". The second
// Diffs row has a p-value of 0.209, half of the first row's 0.419 up to rounding, so that putting
// the two-sided value in its place is caught.
TEST(PeerChecker, InferenceTablesInOrder) {
  const CheckerCase cases[] = {
      {"agreeing run", [](json&) {}, nullptr},
      {"wrong LS-mean", [](json& r) { table_rows(r, "LSMeans")[1][2] = 12.01; }, "LSMeans 1 row 2 (Trt Trt=b) Estimate"},
      {"wrong covariance", [](json& r) { table_rows(r, "LSMeans")[0][8] = 1.01; }, "Cov2"},
      {"covariance beyond the levels", [](json& r) { table_rows(r, "LSMeans")[0][9] = 0.0; }, "Cov3"},
      {"wrong correlation", [](json& r) { table_rows(r, "LSMeans")[1][10] = 0.26; }, "Corr1"},
      {"one-sided p-value as two-sided", [](json& r) { table_rows(r, "Diffs")[1][7] = 0.419; }, "Diffs 1 row 2"},
      {"second level wrong", [](json& r) { table_rows(r, "Diffs")[0][2] = "c"; }, "_Trt \"c\", expected \"b\""},
      {"difference row lost", [](json& r) { table_rows(r, "Diffs").erase(1); }, "Diffs 1: 1 rows, expected 2"},
      {"relabelled estimate", [](json& r) { table_rows(r, "Estimates")[0][0] = "b - a"; }, "Label \"b - a\""},
      {"wrong limit", [](json& r) { table_rows(r, "Estimates")[0][8] = 3.0; }, "Upper"},
      {"wrong contrast F", [](json& r) { table_rows(r, "Contrasts")[0][3] = 0.7; }, "Contrasts row 1 (a = b) FValue"},
      {"no Estimates table", [](json& r) { erase_table(r, "Estimates"); }, "Estimates: 0 tables, expected 1"},
  };
  const json expected = json::parse(kInferenceExpected);
  for (const CheckerCase& c : cases) {
    json run = json::parse(kInferenceRun);
    c.change(run);
    std::vector<std::string> d = compare_with_peer(run, expected, optimum_tolerances());
    if (c.reported == nullptr) {
      EXPECT_TRUE(d.empty()) << c.name << ": " << (d.empty() ? "" : d[0]);
    } else {
      ASSERT_EQ(d.size(), 1u) << c.name << (d.empty() ? "" : ": " + d[0]);
      EXPECT_NE(d[0].find(c.reported), std::string::npos) << c.name << ": " << d[0];
    }
  }
  // Swapped rows: both rows' labels and numbers differ from their places.
  json run = json::parse(kInferenceRun);
  // A lower bound rather than an exact count, so the test does not depend on how many of the
  // changed labels and numbers get a line of their own. The Estimate and tValue signs alone differ
  // in both rows.
  std::swap(table_rows(run, "Diffs")[0], table_rows(run, "Diffs")[1]);
  EXPECT_GE(compare_with_peer(run, expected, optimum_tolerances()).size(), 4u);
  // A statement's table that the peer has no numbers for.
  json partial = expected;
  // Erased from a copy, so the run still holds a Contrasts table for which no numbers are
  // expected.
  partial.erase("contrasts");
  std::vector<std::string> d = compare_with_peer(json::parse(kInferenceRun), partial, optimum_tolerances());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].find("Contrasts: the run writes the table, the peer has no numbers"), std::string::npos) << d[0];
}

// The flag "missing" here means that cell_number gives NaN. It is therefore true for the text cell
// as well, which is no number although its text is not empty.
TEST(PeerChecker, CellsAsTextAndNumbers) {
  struct {
    const char* cell;
    const char* text;
    bool missing;
  } cases[] = {
      {R"("  Golden Rain ")", "Golden Rain", true}, {"0.2", "0.2", false}, {"308", "308", false},
      {R"({"missing":"._"})", "", true},            {R"({"missing":"."})", "", true},
  };
  for (const auto& c : cases) {
    json cell = json::parse(c.cell);
    // 15 significant digits give "0.2" back; 17 would show the binary rounding as
    // 0.20000000000000001.
    EXPECT_EQ(cell_text(cell), c.text) << c.cell;
    EXPECT_EQ(std::isnan(cell_number(cell)), c.missing) << c.cell;
  }
}

TEST(PeerChecker, ToleranceClasses) {
  json doc = json::parse(R"({"tight":{"reml_criterion":1e-8,"criterion_above_peer":1e-9,"cov_parms":1e-6,"fixed":1e-6,"stderr":2e-6,"blup":1e-6,
                                     "stderr_pred":1e-6,"f_value":1e-6,"prob_f":1e-6,"df":1e-9}})");
  PeerTolerances t;
  std::string error;
  ASSERT_TRUE(read_peer_tolerances(doc, "tight", &t, &error)) << error;
  EXPECT_EQ(t.reml_criterion, 1e-8);
  EXPECT_EQ(t.criterion_above_peer, 1e-9);
  // The entry is called "stderr" in the document but fills the field stderr_fixed, the one name
  // here that differs between the two.
  EXPECT_EQ(t.stderr_fixed, 2e-6);
  EXPECT_EQ(t.df, 1e-9);
  EXPECT_FALSE(read_peer_tolerances(doc, "loose", &t, &error));
  // A negative tolerance is refused like an absent one, and the message has to name the entry.
  doc["tight"]["cov_parms"] = -1;
  EXPECT_FALSE(read_peer_tolerances(doc, "tight", &t, &error));
  EXPECT_NE(error.find("cov_parms"), std::string::npos);
  // Put back before the next entry is removed, so that prob_f is the only thing wrong and the
  // message can be checked for it.
  doc["tight"]["cov_parms"] = 1e-6;
  doc["tight"].erase("prob_f");
  EXPECT_FALSE(read_peer_tolerances(doc, "tight", &t, &error));
  EXPECT_NE(error.find("prob_f"), std::string::npos);
  // Every class of the committed document is complete.
  std::ifstream in(kPeers / "tolerances.json");
  ASSERT_TRUE(in) << "cannot open tolerances.json";
  const json committed = json::parse(in);
  int classes = 0;
  for (const auto& [name, value] : committed.items()) {
    // Members that are not objects are no tolerance classes, so the document may carry other
    // top-level entries such as a note.
    if (!value.is_object()) continue;
    ++classes;
    EXPECT_TRUE(read_peer_tolerances(committed, name, &t, &error)) << error;
  }
  // Without this count a document that holds no class would pass, because the loop would check
  // nothing.
  EXPECT_GE(classes, 2);
}

// Each expected document belongs to a case program and holds what the comparison reads.
TEST(PeerCases, ExpectedDocumentsAreComplete) {
  std::ifstream tin(kPeers / "tolerances.json");
  ASSERT_TRUE(tin) << "cannot open tolerances.json";
  const json tolerances = json::parse(tin);
  int count = 0;
  int with_statements = 0;
  // Checked first because directory_iterator throws when the directory does not exist; this way
  // the failure is an ordinary test message.
  ASSERT_TRUE(fs::is_directory(kPeers / "expected"));
  for (const auto& entry : fs::directory_iterator(kPeers / "expected")) {
    // The file name without its extension is the case's key: x.json must say "case": "x" and have
    // a program cases/x.qor. The loop takes every entry of the directory, so a stray file there
    // fails the test.
    const std::string name = entry.path().stem().string();
    std::ifstream in(entry.path());
    // With exceptions turned off, malformed JSON gives a discarded value, and the next line can
    // report which file it was.
    json doc = json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << name;
    ++count;
    EXPECT_TRUE(fs::exists(kPeers / "cases" / (name + ".qor"))) << name;
    EXPECT_EQ(doc.value("case", ""), name);
    PeerTolerances t;
    std::string error;
    EXPECT_TRUE(read_peer_tolerances(tolerances, doc.value("tolerance_class", ""), &t, &error)) << name << error;
    // The document is not const, so reading an absent key inserts null. An absent criterion then
    // fails is_number, and absent "cov_parms" counts as empty and fails below. Absent "fixed"
    // gives a loop of no passes, so that list is optional.
    ASSERT_TRUE(doc["reml_criterion"].is_number()) << name;
    // The parser stores a non-negative whole number as unsigned, so 42 passes while 42.0 and -1 do
    // not. The type is tested first, so get<int> is never called on a value of another type.
    EXPECT_TRUE(doc["observations"].is_number_unsigned() && doc["observations"].get<int>() > 0) << name;
    ASSERT_FALSE(doc["cov_parms"].empty()) << name;
    for (const json& p : doc["cov_parms"]) EXPECT_TRUE(p["estimate"].is_number()) << name;
    for (const json& f : doc["fixed"]) EXPECT_TRUE(f["estimate"].is_number()) << name;
    // A case that holds only "diffs" is not counted.
    if (doc.contains("lsmeans") || doc.contains("estimates") || doc.contains("contrasts")) ++with_statements;
  }
  // Guards against an emptied or half-filled directory, for which the loop alone would pass.
  EXPECT_GE(count, 20);
  // LSMEANS, ESTIMATE and CONTRAST statements are compared with the peers in at least 12 cases.
  EXPECT_GE(with_statements, 12);
}

}  // namespace
