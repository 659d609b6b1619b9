// Which rows the OUTPUT data set has and which of their statistics are missing: one row per
// input observation in input order; a missing response keeps the predictions but not the
// residuals; a missing SUBJECT= value keeps only the population-averaged statistics that need
// no marginal variance; a missing covariate gives a row of missing values; a weight of 0 loses
// the residual and marginal variances and what needs them; a BY group with one usable
// observation gives rows of missing values; NOMISS drops the rows without a response or a
// usable random part. Also the names (two names for one statistic, one name twice) and labels.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "runner_support.h"

namespace {

using namespace output_test;

// Two BY groups: g=1 has three subjects with a row of each kind (tag); g=2 one usable row.
const char kData[] =
    "g,tag,s,x,y,w\n"
    "1,ok,A,0,10.1,1\n1,ok,A,1,12.3,1\n1,ok,A,2,13.9,1\n1,ymiss,A,3,,1\n"
    "1,ok,B,0,9.2,2\n1,ok,B,1,11.0,1\n1,smiss,,2,13.1,1\n1,ok,B,3,15.2,1\n"
    "1,ok,C,0,11.7,1\n1,xmiss,C,,12.5,1\n1,w0,C,2,15.8,0\n1,ok,C,3,17.9,0.5\n"
    "2,one,A,0,10.0,1\n2,ymiss,A,1,,1\n";

const std::vector<std::string> kStatistics = {"PredPA", "Pred", "StdErrPA", "StdErr", "ResidPA", "Resid",
                                              "LCLPA", "LCL", "UCLPA", "UCL", "StudentPA", "Student",
                                              "PearsonPA", "Pearson", "VariancePA", "Variance"};

std::string program(const std::string& options) {
  return "proc tovarin data=d;\n  by g;\n  class s;\n  model y = x;\n  random intercept / subject=s;\n"
         "  weight w;\n  output out=o " + options + ";\nrun;\n";
}

// The statistics present in a row of each tag (every other one is missing).
std::set<std::string> present_for(const std::string& tag) {
  if (tag == "ok") return {kStatistics.begin(), kStatistics.end()};
  if (tag == "ymiss" && true) {
    return {"PredPA", "Pred", "StdErrPA", "StdErr", "LCLPA", "LCL", "UCLPA", "UCL", "VariancePA", "Variance"};
  }
  if (tag == "smiss") return {"PredPA", "StdErrPA", "ResidPA", "LCLPA", "UCLPA"};
  if (tag == "w0") return {"PredPA", "Pred", "StdErrPA", "StdErr", "ResidPA", "Resid", "LCLPA", "LCL", "UCLPA", "UCL"};
  return {};  // xmiss, and both rows of the group with one usable observation
}

TEST(OutputRows, OneRowPerObservationWithTheStatisticsItCanHave) {
  struct Case {
    const char* options;
    std::vector<std::string> tags;  // the rows expected, in order
  };
  const Case cases[] = {
      {"/ allstats", {"ok", "ok", "ok", "ymiss", "ok", "ok", "smiss", "ok", "ok", "xmiss", "w0", "ok", "one", "ymiss"}},
      {"/ allstats nomiss", {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "w0", "ok"}},
  };
  for (const Case& c : cases) {
    Library library;
    library.write("d.csv", kData);
    const RunResult run = library.run(program(c.options));
    ASSERT_EQ(run.step_status(), 0) << run.log;
    const DataSet out = library.read("o");
    ASSERT_EQ(out.rows(), static_cast<std::int64_t>(c.tags.size())) << c.options;
    for (std::int64_t i = 0; i < out.rows(); ++i) {
      const std::string tag = out.text("tag", i);
      EXPECT_EQ(tag, c.tags[static_cast<std::size_t>(i)]) << c.options << " row " << i + 1;
      const bool second_group = out.number("g", i) == 2;
      const std::set<std::string> present = second_group ? std::set<std::string>{} : present_for(tag);
      for (const std::string& name : kStatistics) {
        EXPECT_EQ(!std::isnan(out.number(name, i)), present.count(name) == 1)
            << c.options << " row " << i + 1 << " (" << tag << "): " << name << " = " << out.number(name, i);
      }
    }
  }
}

// Two names for one statistic give two variables with one value; one name given to two
// statistics is made unique, and refused under NOUNIQUE (a failed step, no data set).
TEST(OutputRows, NamesOfTheStatistics) {
  Library library;
  library.write("d.csv", kData);
  RunResult run = library.run(program("pred=a pred=b pred(noblup)=c student=a"));
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const DataSet out = library.read("o");
  const std::vector<std::string> names = {"g", "tag", "s", "x", "y", "w", "a", "b", "c", "a1"};
  ASSERT_EQ(out.variables(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(out.name(k), names[k]);
  for (std::int64_t i = 0; i < out.rows(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out.number("a", i)), std::bit_cast<std::uint64_t>(out.number("b", i))) << i;
  }
  EXPECT_EQ(out.column("a1").label, "Studentized Residual");

  library.write("o.csv", "untouched\n1\n");
  run = library.run(program("pred=a student=a / nounique"));
  EXPECT_GE(run.step_status(), 1000) << run.log;
  EXPECT_NE(run.log.find("The variable a appears more than once in data set o"), std::string::npos) << run.log;
  std::ifstream kept(library.path() / "o.csv");
  std::string first;
  std::getline(kept, first);
  EXPECT_EQ(first, "untouched");
}

// The limits' labels carry the confidence level of ALPHA=.
TEST(OutputRows, LimitLabelsCarryTheLevel) {
  Library library;
  library.write("d.csv", kData);
  const RunResult run = library.run(program("lcl=lo ucl(noblup)=hi / alpha=0.1"));
  ASSERT_EQ(run.step_status(), 0) << run.log;
  const DataSet out = library.read("o");
  EXPECT_EQ(out.column("lo").label, "90% Lower Confidence Limit");
  EXPECT_EQ(out.column("hi").label, "Marginal 90% Upper Confidence Limit");
  EXPECT_LT(out.number("lo", 0), out.number("hi", 0) + 1e9);  // both written
}

}  // namespace
