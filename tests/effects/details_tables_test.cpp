// The DETAILS output of EFFECT statements through the built runner, for what the golden example
// does not show: no group without DETAILS, the level list's 253-character room, the rows of the
// truncated-power variants, one subgroup for a statement split into many effects, a character
// lagged variable, the header over the lag design's periods, the knots of each BY group, and a
// failing table operation of the output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct StepRun {
  int exit_code = -1;
  Json document;
};

class DetailsTables : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qor_details_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write_data(const std::string& name, const std::string& csv) { std::ofstream(folder_ / (name + ".csv")) << csv; }

  // Runs one step over data set `data` with `statements`; `environment` prefixes the command.
  StepRun run(const std::string& data, const std::string& statements, const std::string& environment = "") {
    std::ofstream(folder_ / "step.qor") << "proc tovarin data=" << data << " nofit;\n" << statements << "\nrun;\n";
    const fs::path json = folder_ / "out.json";
    fs::remove(json);
    const std::string command = environment + " " + (fs::path(QOR_BUILD_DIR) / "bin" / "qor").string() + " run " +
                                (folder_ / "step.qor").string() + " --data " + folder_.string() + " --json " +
                                json.string() + " >/dev/null 2>&1";
    StepRun out;
    const int raw = std::system(command.c_str());
    if (WIFEXITED(raw)) out.exit_code = WEXITSTATUS(raw);
    std::ifstream in(json);
    std::stringstream text;
    text << in.rdbuf();
    out.document = Json::parse(text.str(), nullptr, false);
    return out;
  }

  fs::path folder_;
};

const Json& step_of(const StepRun& run) { return run.document["steps"][0]; }

// The ConstructedEffectInfo group of the step's BY group `by`, or null.
const Json* details_group(const StepRun& run, std::size_t by = 0) {
  for (const Json& item : step_of(run)["groups"][by]["items"]) {
    if (item.value("name", "") == "ConstructedEffectInfo") return &item;
  }
  return nullptr;
}

// The first table or factoid of that name inside the group (at any depth), or null.
const Json* find_item(const Json& items, const std::string& name) {
  for (const Json& item : items) {
    if (item.value("kind", "") != "group" && item.value("name", "") == name) return &item;
    if (item.contains("items")) {
      if (const Json* inner = find_item(item["items"], name)) return inner;
    }
  }
  return nullptr;
}

std::vector<std::string> column_names(const Json& table) {
  std::vector<std::string> names;
  for (const Json& column : table["columns"]) names.push_back(column["name"].get<std::string>());
  return names;
}

// One column's cells as texts ("" for a blank) or numbers (missing as NaN).
std::vector<double> numbers(const Json& table, std::size_t column) {
  std::vector<double> out;
  for (const Json& row : table["rows"]) {
    out.push_back(column < row.size() && row[column].is_number() ? row[column].get<double>() : NAN);
  }
  return out;
}

const std::string kTen =
    "y,x,z,g,c,t,sub\n1,0,1,1,u,1,1\n2,1,2,1,v,2,1\n3,2,3,1,u,3,1\n4,3,4,1,v,4,1\n5,4,5,1,u,1,2\n"
    "6,10,6,2,v,3,2\n7,12,7,2,u,4,2\n8,14,8,2,v,1,3\n9,16,9,2,u,2,3\n10,18,10,2,v,4,3\n";

TEST_F(DetailsTables, OnlyStatementsWithDetailsGetASubgroup) {
  write_data("ten", kTen);
  const StepRun plain = run("ten", "effect s = spline(x); effect p = poly(x z / degree=2); model y = s p;");
  EXPECT_EQ(step_of(plain)["status"], 0);
  EXPECT_EQ(details_group(plain), nullptr);

  // SPLIT makes one effect per column, MULTISCALE one per scale: one subgroup each.
  const StepRun split = run("ten", "effect s = spline(x / split details); effect m = spline(z / degree=1 "
                               "knotmethod=multiscale(endscale=1) details); model y = s m;");
  EXPECT_EQ(step_of(split)["status"], 0);
  const Json* group = details_group(split);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ((*group)["items"].size(), 2U);
  EXPECT_EQ((*group)["items"][0]["name"], "s");
  EXPECT_EQ((*group)["items"][1]["name"], "m");
  // The scales 0 and 1 of z (1 to 10): 2^s equally spaced interior knots each.
  const Json* knots = find_item((*group)["items"][1]["items"], "SplineKnots");
  ASSERT_NE(knots, nullptr);
  EXPECT_EQ(column_names(*knots), (std::vector<std::string>{"KnotNumber", "Scale", "ScaleKnotNumber", "Boundary", "z", "Control"}));
  const std::vector<double> z = numbers(*knots, 4);
  ASSERT_EQ(z.size(), 7U);
  EXPECT_DOUBLE_EQ(z[1], 5.5);
  EXPECT_DOUBLE_EQ(z[4], 4);
  EXPECT_DOUBLE_EQ(z[5], 7);
  EXPECT_EQ((*knots)["rows"][3][5], "-");
  EXPECT_EQ((*knots)["rows"][3][2], 1);
}

// The labels joined within 253 characters: a first label longer than that leaves no Values
// column; one of exactly 253 characters keeps its text, then the delimiter and "..." (257
// characters in all).
TEST_F(DetailsTables, LevelListsKeepWithinTheirRoom) {
  const std::string long_label(254, 'a'), full_label(253, 'b');
  write_data("long", "y,a,b\n1," + long_label + ",q\n2,q,r\n3,r,q\n");
  write_data("full", "y,a\n1," + full_label + "\n2,c\n3,d\n");
  write_data("many", "y,a,b\n1,level_one,level_two\n2,level_three,level_four\n3,level_five,level_six\n");
  struct Case {
    const char* what;
    const char* data;
    const char* statements;
    const char* table;
    std::vector<std::string> columns;
    std::string values;
    int levels = 3;
  };
  const Case cases[] = {
      {"first label too long", "long", "class a b; effect m = mm(a b / details); model y = m;", "MMLevelInfo", {"Levels"}, ""},
      {"first label fills the room", "full", "class a; effect m = mm(a / details(delimiter='/')); model y = m;",
       "MMLevelInfo", {"Levels", "Values"}, full_label + "/..."},
      {"a COLLECTION label of 255 characters", "full", "class a; effect k = collection(a / details); model y = k;",
       "CollectionLevelInfo", {"Levels"}, ""},
      {"all labels fit", "many", "class a b; effect m = mm(a b / details(delimiter=',')); model y = m;", "MMLevelInfo",
       {"Levels", "Values"}, "level_five,level_four,level_one,level_six,level_three,level_two", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run(c.data, c.statements);
    const Json* group = details_group(r);
    ASSERT_NE(group, nullptr);
    const Json* table = find_item((*group)["items"], c.table);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(column_names(*table), c.columns);
    ASSERT_EQ((*table)["rows"].size(), 1U);
    EXPECT_EQ((*table)["rows"][0][0], c.levels);
    if (c.columns.size() == 2) {
      EXPECT_EQ((*table)["rows"][0][1], c.values);
    }
  }
}

// Truncated powers over knots 2 4 4 (degree 2): the intercept with the default powers, the
// powers unless NOPOWERS, then a row per knot with one power less for a repeat; the natural
// cubic spline has only the linear power and its knots but the last two.
TEST_F(DetailsTables, TruncatedPowerRowsOfEachVariant) {
  write_data("ten", kTen);
  struct Case {
    const char* what;
    const char* options;
    std::vector<double> powers;
    std::vector<double> knots;  // NaN on the intercept and power rows
  };
  const double m = NAN;
  const Case cases[] = {
      {"default powers", "basis=tpf degree=2 knotmethod=list(2 4 4)", {0, 1, 2, 2, 2, 1}, {m, m, m, 2, 4, 4}},
      {"NOINT", "basis=tpf(noint) degree=2 knotmethod=list(2 4 4)", {1, 2, 2, 2, 1}, {m, m, 2, 4, 4}},
      {"NOPOWERS", "basis=tpf(nopowers) degree=2 knotmethod=list(2 4 4)", {2, 2, 1}, {2, 4, 4}},
      {"natural cubic", "naturalcubic knotmethod=list(2 4 6 8)", {0, 1, 3, 3}, {m, m, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run("ten", std::string("effect s = spline(x / ") + c.options + " details); model y = s;");
    const Json* group = details_group(r);
    ASSERT_NE(group, nullptr);
    const Json* table = find_item((*group)["items"], "TPFSplineDetails");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(numbers(*table, 2), c.powers);
    const std::vector<double> knots = numbers(*table, 3);
    ASSERT_EQ(knots.size(), c.knots.size());
    for (std::size_t i = 0; i < knots.size(); ++i) {
      if (std::isnan(c.knots[i])) {
        EXPECT_EQ((*table)["rows"][i][3], Json({{"missing", "._"}})) << i;
      } else {
        EXPECT_EQ(knots[i], c.knots[i]) << i;
      }
    }
  }
}

// A character lagged variable: its values by period, blank where a subject has no observation;
// the period columns carry the period's values.
TEST_F(DetailsTables, CharacterLaggedVariableShowsBlanks) {
  write_data("ten", kTen);
  const StepRun r = run("ten", "class c t sub; effect l = lag(c / period=t within=sub details); model y = l;");
  const Json* group = details_group(r);
  ASSERT_NE(group, nullptr);
  const Json* table = find_item((*group)["items"], "LagDesign");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(column_names(*table), (std::vector<std::string>{"sub", "Period1", "Period2", "Period3", "Period4"}));
  EXPECT_EQ((*table)["columns"][2]["label"], "2");
  const Json expected = Json::parse(R"([[1, "u", "v", "u", "v"], [2, "u", "", "v", "u"], [3, "v", "u", "", "v"]])");
  EXPECT_EQ((*table)["rows"], expected);
}

// The period columns of a lag design stand under one header: the period variable's label, or its
// name when it has none, from the first to the last period, in both forms of the table.
TEST_F(DetailsTables, PeriodColumnsStandUnderThePeriodVariable) {
  struct Case {
    const char* what;
    const char* schema;  // the data set's side file, null for none
    const char* details;
    const char* table;
    const char* label;
  };
  const char* labelled = R"({"variables": {"t": {"label": "Visit week"}}})";
  const Case cases[] = {
      {"no label: the name", nullptr, "details", "LagDesign", "t"},
      {"the label", labelled, "details", "LagDesign", "Visit week"},
      {"level numbers", labelled, "details(levels)", "LagDesignLevels", "Visit week"},
  };
  for (const Case& c : cases) {
    write_data("ten", kTen);
    fs::remove(folder_ / "ten.schema.json");
    if (c.schema != nullptr) std::ofstream(folder_ / "ten.schema.json") << c.schema;
    const StepRun r = run("ten", std::string("class c t sub; effect l = lag(c / period=t within=sub ") + c.details + "); model y = l;");
    const Json* group = details_group(r);
    ASSERT_NE(group, nullptr) << c.what;
    const Json* table = find_item((*group)["items"], c.table);
    ASSERT_NE(table, nullptr) << c.what;
    const Json expected = Json::array({Json{{"label", c.label}, {"first", "Period1"}, {"last", "Period4"}}});
    EXPECT_EQ(table->value("spanning_headers", Json()), expected) << c.what;
  }
}

// Each BY group shows its own knots: EQUAL(1) puts one at the middle of the group's range.
TEST_F(DetailsTables, EveryByGroupShowsItsOwnKnots) {
  write_data("ten", kTen);
  const StepRun r = run("ten", "by g; effect s = spline(x / degree=1 knotmethod=equal(1) details); model y = s;");
  ASSERT_EQ(step_of(r)["groups"].size(), 2U);
  const double middles[] = {2, 14};
  for (std::size_t by = 0; by < 2; ++by) {
    const Json* group = details_group(r, by);
    ASSERT_NE(group, nullptr) << by;
    const Json* knots = find_item((*group)["items"], "SplineKnots");
    ASSERT_NE(knots, nullptr);
    EXPECT_EQ(numbers(*knots, 2)[1], middles[by]) << by;
  }
}

// A failing operation of the output (the group, a factoid row) ends the step with status 120
// after the host's status message; the host's benign status lets the output go on.
TEST_F(DetailsTables, FailingOutputOperationEndsTheStep) {
  write_data("ten", kTen);
  const std::string statements = "effect p = poly(x / degree=2 standardize details); model y = p;";
  struct Case {
    const char* what;
    const char* environment;
    int status;
    int host_message;  // 3 failure report, 4 benign report
    bool group;
  };
  const Case cases[] = {
      {"group fails", "QOR_TEST_FAIL_TABLE_OP_ID=300 QOR_TEST_FAIL_TABLE_STATUS=-77", 120, 3, false},
      {"factoid row fails", "QOR_TEST_FAIL_TABLE_OP_ID=164 QOR_TEST_FAIL_TABLE_STATUS=-77", 120, 3, true},
      {"benign group status", "QOR_TEST_FAIL_TABLE_OP_ID=300 QOR_TEST_FAIL_TABLE_STATUS=benign", 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run("ten", statements, c.environment);
    ASSERT_FALSE(r.document.is_discarded());
    EXPECT_EQ(step_of(r)["status"], c.status);
    int reported = 0;
    for (const Json& entry : step_of(r)["log"]) {
      if (entry["catalog"] == 1 && (entry["number"] == 3 || entry["number"] == 4)) reported = entry["number"];
    }
    EXPECT_EQ(reported, c.host_message);
    EXPECT_EQ(details_group(r) != nullptr, c.group);
    if (c.status == 0) {
      ASSERT_NE(details_group(r), nullptr);
      EXPECT_NE(find_item((*details_group(r))["items"], "PolynomialScaling"), nullptr);
    }
  }
}

}  // namespace
