// The BLUP= data set of whole steps: per BY group p "BLUE" rows and q "BLUP" rows carrying the
// group's own BY values, character CLASS values whole, ._ for a numeric CLASS variable that a
// row's effect lacks, and the solution of the equations against base R's dense solve with the
// same given variances (reference/blup_oats_by_variety.json). Also the naming rules of output
// data sets: WORK names the default library, each data set written gets a note with its size
// and path, and an output that names an input of the step is refused before anything is written.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <bit>
#include <string>

#include "runner_support.h"

namespace {

using namespace output_test;

const char kProgram[] =
    "proc tovarin data=oats blup(method=direct)=%s;\n"
    "  by Variety;\n"
    "  class Block nitro;\n"
    "  model yield = nitro;\n"
    "  random Block;\n"
    "  parms (200) (150);\n"
    "run;\n";

std::string program(const std::string& blup_name) {
  std::string text = kProgram;
  text.replace(text.find("%s"), 2, blup_name);
  return text;
}

// The special missing value ._ (a CLASS variable that the row's effect does not contain).
bool is_underscore_missing(double v) { return std::bit_cast<std::uint64_t>(v) == 0xffffd20000000000ull; }

// Compares the rows of the data set with the reference; one failure line per difference.
void expect_rows_match(const DataSet& out, const json& reference, double tolerance) {
  std::int64_t row = 0;
  for (const json& group : reference["groups"]) {
    for (const json& expected : group["rows"]) {
      ASSERT_LT(row, out.rows());
      const std::string where = "row " + std::to_string(row + 1);
      EXPECT_EQ(out.text("Variety", row), group["Variety"].get<std::string>()) << where;
      EXPECT_EQ(out.text("ParameterType", row), expected[0].get<std::string>()) << where;
      EXPECT_EQ(out.text("Effect", row), expected[1].get<std::string>()) << where;
      EXPECT_EQ(out.text("Block", row), expected[2].get<std::string>()) << where;
      if (expected[3].is_string()) {
        EXPECT_TRUE(is_underscore_missing(out.number("nitro", row))) << where << ": nitro is not ._";
      } else {
        EXPECT_EQ(out.number("nitro", row), expected[3].get<double>()) << where;
      }
      EXPECT_TRUE(near(out.number("Solution", row), expected[4].get<double>(), tolerance))
          << where << ": " << out.number("Solution", row) << " against " << expected[4].get<double>();
      ++row;
    }
  }
  EXPECT_EQ(row, out.rows());
}

TEST(BlupDataSet, RowsOfEveryByGroupMatchTheDenseSolve) {
  Library library;
  library.add("tests/output/data/oats_by_variety.csv", "oats");
  const RunResult run = library.run(program("work.oblup"));
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const json reference = read_reference("blup_oats_by_variety.json");
  const DataSet out = library.read("oblup");
  const std::vector<std::string> names = {"Variety", "ParameterType", "Effect", "Block", "nitro", "Solution"};
  ASSERT_EQ(out.variables(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(out.name(k), names[k]);
  EXPECT_EQ(out.column("Block").length, 3);  // the variable's own length: "III" whole
  expect_rows_match(out, reference, 1e-9);
  // The note names the data set with its size and where it went.
  const std::string note = "The data set WORK.oblup has 33 observations and 6 variables: " +
                           (library.path() / "oblup.csv").string() + ".";
  EXPECT_NE(run.log.find(note), std::string::npos) << run.log;
}

// The checker itself: a reference with one solution changed by 1e-6 is caught.
TEST(BlupDataSet, CheckerCatchesAWrongSolution) {
  Library library;
  library.add("tests/output/data/oats_by_variety.csv", "oats");
  ASSERT_EQ(library.run(program("oblup")).step_status(), 0);
  json reference = read_reference("blup_oats_by_variety.json");
  reference["groups"][1]["rows"][7][4] = reference["groups"][1]["rows"][7][4].get<double>() + 1e-6;
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                         &failures);
    expect_rows_match(library.read("oblup"), reference, 1e-9);
  }
  EXPECT_EQ(failures.size(), 1);
}

// Two RANDOM statements with different SUBJECT= effects: each term's rows carry the levels of
// its own subject effect (the six blocks, then the three varieties).
TEST(BlupDataSet, SubjectLabelsComeFromEachStatementsOwnEffect) {
  Library library;
  library.add("tests/output/data/oats_by_nitro.csv", "oats");
  const RunResult run = library.run(
      "proc tovarin data=oats blup(method=direct)=twosub;\n"
      "  class Block Variety;\n"
      "  model yield = nitro;\n"
      "  random intercept / subject=Block;\n"
      "  random intercept / subject=Variety;\n"
      "  parms (200) (100) (150);\n"
      "run;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const DataSet out = library.read("twosub");
  const std::vector<std::string> subjects = {"", "", "Block I", "Block II", "Block III", "Block IV", "Block V",
                                             "Block VI", "Variety Golden Rain", "Variety Marvellous", "Variety Victory"};
  ASSERT_EQ(out.rows(), static_cast<std::int64_t>(subjects.size()));
  for (std::size_t r = 0; r < subjects.size(); ++r) {
    EXPECT_EQ(out.text("Subject", static_cast<std::int64_t>(r)), subjects[r]) << "row " << r + 1;
  }
}

// A REPEATED statement's SUBJECT= effect labels no row of the BLUP= data set: with RANDOM
// Subject (no SUBJECT=) the data set has the CLASS variable Subject and no Subject column of
// its own, which once made the step fail on a variable named twice (Dc is Days as a CLASS
// variable, the repeated effect). The solution against
// base R's dense solve at the given variances (reference/blup_sleepstudy_ar1.json, from
// make_closed_form_references.R).
TEST(BlupDataSet, TheRepeatedSubjectMakesNoSubjectColumn) {
  Library library;
  library.add("tests/output/data/sleepstudy_dc.csv", "sleepstudy");
  const RunResult run = library.run(
      "proc tovarin data=sleepstudy blup=b;\n  class Subject Dc;\n  model Reaction = Days;\n  random Subject;\n"
      "  repeated Dc / subject=Subject type=ar(1);\n  parms (1005.75) (1416.57) (0.6531);\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  EXPECT_EQ(run.log.find("Host status"), std::string::npos) << run.log;
  const DataSet out = library.read("b");
  const std::vector<std::string> names = {"ParameterType", "Effect", "Subject", "Solution"};
  ASSERT_EQ(out.variables(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(out.name(k), names[k]);
  const json reference = read_reference("blup_sleepstudy_ar1.json");
  ASSERT_EQ(out.rows(), static_cast<std::int64_t>(reference["rows"].size()));
  std::int64_t row = 0;
  for (const json& expected : reference["rows"]) {
    const std::string where = "row " + std::to_string(row + 1);
    EXPECT_EQ(out.text("ParameterType", row), expected[0].get<std::string>()) << where;
    EXPECT_EQ(out.text("Effect", row), expected[1].get<std::string>()) << where;
    if (expected[2].is_number()) {
      EXPECT_EQ(out.number("Subject", row), expected[2].get<double>()) << where;
    } else {
      EXPECT_TRUE(is_underscore_missing(out.number("Subject", row))) << where << ": Subject is not ._";
    }
    // The iterative solve (IOC) stops at TOL=, about 1e-8 relative.
    EXPECT_TRUE(near(out.number("Solution", row), expected[3].get<double>(), 1e-7))
        << where << ": " << out.number("Solution", row) << " against " << expected[3].get<double>();
    ++row;
  }
}

// Without a RANDOM statement the BLUP= data set holds the BLUE rows alone, and REPEATED's
// SUBJECT= adds no Subject column to them (it once added one, empty in every row).
TEST(BlupDataSet, WithoutRandomTheRepeatedSubjectAddsNoColumn) {
  Library library;
  library.add("tests/output/data/sleepstudy_dc.csv", "sleepstudy");
  const RunResult run = library.run(
      "proc tovarin data=sleepstudy blup=b;\n  class Subject Dc;\n  model Reaction = Days;\n"
      "  repeated Dc / subject=Subject type=ar(1);\n  parms (1416.57) (0.6531);\nrun;\n");
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const DataSet out = library.read("b");
  const std::vector<std::string> names = {"ParameterType", "Effect", "Solution"};
  ASSERT_EQ(out.variables(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(out.name(k), names[k]);
  ASSERT_EQ(out.rows(), 2);
  EXPECT_EQ(out.text("Effect", 0), "Intercept");
  EXPECT_EQ(out.text("Effect", 1), "Days");
}

// An output data set that names the input of the step, under any of its names, is refused
// while the statements are read: no table, no row, the input untouched, a failed step.
TEST(BlupDataSet, AnOutputOverTheInputIsRefusedBeforeAnythingIsWritten) {
  for (const char* name : {"oats", "OATS", "work.Oats"}) {
    Library library;
    library.add("tests/output/data/oats_by_variety.csv", "oats");
    const auto before = fs::file_size(library.path() / "oats.csv");
    const RunResult run = library.run(program(name));
    EXPECT_NE(run.exit_code, 0) << name;
    EXPECT_GT(run.step_status(), 0) << name << run.log;
    EXPECT_NE(run.log.find("cannot replace a data set that this step is reading"), std::string::npos) << run.log;
    EXPECT_TRUE(find_tables(run.document, "ModelInfo").empty()) << name;
    EXPECT_EQ(fs::file_size(library.path() / "oats.csv"), before) << name;
    EXPECT_EQ(library.read("oats").rows(), 72) << name;
  }
}

}  // namespace
