// Tests of the peer checker on small hand-written run documents: it accepts a run that
// agrees within tolerance and reports each deliberately wrong value. Also checks that
// every committed case has a program, a known tolerance class and well-formed numbers.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_comparison.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kPeers = fs::path(QOR_SOURCE_DIR) / "tests/peers";

// A run of a one-way model with a treatment effect, laid out as the runner writes it:
// the tables sit in a nested group to show that the walk goes through groups.
const char* kRun = R"doc({"steps":[{"procedure":"TOVARIN","status":0,"log":[],"groups":[{"by":null,"items":[
 {"kind":"table","name":"CovParms","columns":[{"name":"CovParm"},{"name":"Subject"},{"name":"Estimate"}],
  "rows":[["UN(1,1)","Subject",100.0],["UN(2,1)","Subject",0.0],["Residual","",25.0]]},
 {"kind":"group","name":"Results","items":[
  {"kind":"table","name":"FitStatistics","columns":[{"name":"Descr"},{"name":"Value"}],
   "rows":[["-2 Res Log Likelihood",1000.0],["AIC (Smaller is Better)",1004.0]]},
  {"kind":"table","name":"ParameterEstimates",
   "columns":[{"name":"Effect"},{"name":"Trt"},{"name":"Estimate"},{"name":"StdErr"},{"name":"DF"}],
   "rows":[["Intercept",{"missing":"._"},10.0,2.0,40],["Trt","a",1.5,0.5,40],["Trt","b",0.0,{"missing":"."},{"missing":"."}]]},
  {"kind":"table","name":"Tests3","columns":[{"name":"Effect"},{"name":"NumDF"},{"name":"DenDF"},{"name":"FValue"},{"name":"ProbF"}],
   "rows":[["Trt",1,40,9.0,0.0046]]},
  {"kind":"table","name":"SolutionR",
   "columns":[{"name":"Effect"},{"name":"Subject"},{"name":"Estimate"},{"name":"StdErrPred"}],
   "rows":[["Intercept","Subject  308  ",3.0,1.0],["Intercept","Subject 309",-3.0,1.0]]}]}]}]}]})doc";

const char* kExpected = R"doc({"case":"hand","tolerance_class":"optimum","reml_criterion":1000.0,
 "cov_parms":[{"name":"UN(1,1)","subject":"Subject","group":"","estimate":100.0},
              {"name":"UN(2,1)","subject":"Subject","group":"","estimate":0.0},
              {"name":"Residual","subject":"","group":"","estimate":25.0}],
 "fixed":[{"effect":"Intercept","levels":{},"estimate":10.0,"stderr":2.0},
          {"effect":"Trt","levels":{"Trt":"a"},"estimate":1.5,"stderr":0.5},
          {"effect":"Trt","levels":{"Trt":"b"},"estimate":0,"stderr":null}],
 "tests3":[{"effect":"Trt","num_df":1,"den_df":40,"f_value":9.0,"prob_f":0.0046}],
 "blups":[{"effect":"Intercept","levels":{},"subject":"Subject 308","estimate":3.0,"stderr_pred":1.0},
          {"effect":"Intercept","levels":{},"subject":"Subject 309","estimate":-3.0,"stderr_pred":1.0}]})doc";

PeerTolerances optimum_tolerances() {
  PeerTolerances t;
  t.reml_criterion = 1e-6;
  t.cov_parms = t.fixed = t.stderr_fixed = t.blup = t.stderr_pred = t.f_value = t.prob_f = 1e-4;
  t.df = 1e-9;
  return t;
}

json& table_rows(json& run, const std::string& name) {
  json& items = run["steps"][0]["groups"][0]["items"];
  if (name == "CovParms") return items[0]["rows"];
  for (json& t : items[1]["items"]) {
    if (t["name"] == name) return t["rows"];
  }
  throw std::runtime_error("no table " + name);
}

struct CheckerCase {
  const char* name;
  std::function<void(json&)> change;  // applied to the agreeing run
  const char* reported;               // text the one difference must hold; null: no difference
};

const CheckerCase kCheckerCases[] = {
    {"agreeing run", [](json&) {}, nullptr},
    {"criterion within 1e-6", [](json& r) { table_rows(r, "FitStatistics")[0][1] = 1000.0009; }, nullptr},
    {"criterion beyond 1e-6", [](json& r) { table_rows(r, "FitStatistics")[0][1] = 1000.002; },
     "-2 Res Log Likelihood"},
    {"wrong variance", [](json& r) { table_rows(r, "CovParms")[0][2] = 100.02; }, "CovParms row 1 (UN(1,1))"},
    {"wrong parameter name", [](json& r) { table_rows(r, "CovParms")[0][0] = "UN(1,2)"; }, "name UN(1,2)"},
    {"zero parameter near 0", [](json& r) { table_rows(r, "CovParms")[1][2] = 5e-3; }, nullptr},
    {"zero parameter off", [](json& r) { table_rows(r, "CovParms")[1][2] = 0.5; }, "CovParms row 2"},
    {"missing residual row", [](json& r) { table_rows(r, "CovParms").erase(2); }, "2 rows, expected 3"},
    {"wrong fixed effect", [](json& r) { table_rows(r, "ParameterEstimates")[1][2] = 1.6; }, "Trt Trt=a Estimate"},
    {"aliased column with a standard error", [](json& r) { table_rows(r, "ParameterEstimates")[2][3] = 0.5; },
     "Trt Trt=b StdErr"},
    {"level label changed", [](json& r) { table_rows(r, "ParameterEstimates")[1][1] = "A"; }, "row missing"},
    {"wrong DenDF", [](json& r) { table_rows(r, "Tests3")[0][2] = 39; }, "DenDF"},
    {"missing p-value", [](json& r) { table_rows(r, "Tests3")[0][4] = json{{"missing", "."}}; }, "got missing"},
    {"wrong prediction", [](json& r) { table_rows(r, "SolutionR")[1][2] = -3.1; }, "Subject 309] Estimate"},
    {"wrong prediction SD", [](json& r) { table_rows(r, "SolutionR")[0][3] = 1.1; }, "StdErrPred"},
    {"no FitStatistics", [](json& r) { r["steps"][0]["groups"][0]["items"][1]["items"].erase(0); },
     "FitStatistics: table missing"},
};

TEST(PeerChecker, ReportsEachWrongValueOnce) {
  const json expected = json::parse(kExpected);
  for (const CheckerCase& c : kCheckerCases) {
    json run = json::parse(kRun);
    c.change(run);
    std::vector<std::string> d = compare_with_peer(run, expected, optimum_tolerances());
    if (c.reported == nullptr) {
      EXPECT_TRUE(d.empty()) << c.name << ": " << (d.empty() ? "" : d[0]);
    } else {
      ASSERT_EQ(d.size(), 1u) << c.name << (d.empty() ? "" : ": " + d[0]);
      EXPECT_NE(d[0].find(c.reported), std::string::npos) << c.name << ": " << d[0];
    }
  }
}

// Without denominator DF the expected DenDF is null: an infinite or missing cell agrees,
// a finite one does not.
TEST(PeerChecker, MissingDenominatorDf) {
  json expected = json::parse(kExpected);
  expected["tests3"][0]["den_df"] = nullptr;
  struct {
    json cell;
    bool agrees;
  } cases[] = {{json{{"missing", ".I"}}, true}, {json{{"missing", "."}}, true}, {json(40), false}};
  for (const auto& c : cases) {
    json run = json::parse(kRun);
    table_rows(run, "Tests3")[0][2] = c.cell;
    EXPECT_EQ(compare_with_peer(run, expected, optimum_tolerances()).empty(), c.agrees) << c.cell.dump();
  }
}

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
    EXPECT_EQ(cell_text(cell), c.text) << c.cell;
    EXPECT_EQ(std::isnan(cell_number(cell)), c.missing) << c.cell;
  }
}

TEST(PeerChecker, ToleranceClasses) {
  std::ifstream in(kPeers / "tolerances.json");
  json doc = json::parse(in);
  PeerTolerances t;
  std::string error;
  ASSERT_TRUE(read_peer_tolerances(doc, "optimum", &t, &error)) << error;
  EXPECT_EQ(t.reml_criterion, 1e-6);
  EXPECT_EQ(t.cov_parms, 1e-4);
  ASSERT_TRUE(read_peer_tolerances(doc, "fixed_parameters", &t, &error)) << error;
  EXPECT_EQ(t.fixed, 1e-8);
  EXPECT_FALSE(read_peer_tolerances(doc, "loose", &t, &error));
  doc["optimum"].erase("prob_f");
  EXPECT_FALSE(read_peer_tolerances(doc, "optimum", &t, &error));
  EXPECT_NE(error.find("prob_f"), std::string::npos);
}

// Each expected document belongs to a case program and holds what the comparison reads.
TEST(PeerCases, ExpectedDocumentsAreComplete) {
  std::ifstream tin(kPeers / "tolerances.json");
  const json tolerances = json::parse(tin);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(kPeers / "expected")) {
    const std::string name = entry.path().stem().string();
    std::ifstream in(entry.path());
    json doc = json::parse(in, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << name;
    ++count;
    EXPECT_TRUE(fs::exists(kPeers / "cases" / (name + ".qor"))) << name;
    EXPECT_EQ(doc.value("case", ""), name);
    PeerTolerances t;
    std::string error;
    EXPECT_TRUE(read_peer_tolerances(tolerances, doc.value("tolerance_class", ""), &t, &error)) << name << error;
    ASSERT_TRUE(doc["reml_criterion"].is_number()) << name;
    ASSERT_FALSE(doc["cov_parms"].empty()) << name;
    for (const json& p : doc["cov_parms"]) EXPECT_TRUE(p["estimate"].is_number()) << name;
    for (const json& f : doc["fixed"]) EXPECT_TRUE(f["estimate"].is_number()) << name;
  }
  EXPECT_GE(count, 20);
}

}  // namespace
