// Threads switched on from the command line ("_testthread" and CPUCOUNT options) leave every
// printed table and the levels view of the example programs as the serial run prints them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reports/capture_command.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run_qor(const std::string& arguments) {
  const std::string command = "QOR_TEST_FIXED_CLOCK=1 " + std::string(QOR_TEST_BUILD_DIR) + "/bin/qor " + arguments + " 2>&1";
  const CapturedCommand run = capture_command(command);
  Outcome o;
  o.status = run.status;
  o.output = run.output;
  return o;
}

TEST(ThreadedRunner, ExamplesPrintTheSameWithThreads) {
  const std::string examples = std::string(QOR_TEST_SOURCE_DIR) + "/examples/";
  const char* programs[] = {"splitplot.qor", "sleepstudy.qor", "first.qor"};
  const char* thread_options[] = {"--option _testthread=1 --option CPUCOUNT=1",
                                  "--option _testthread=1 --option CPUCOUNT=2",
                                  "--option _testthreadzlev=1 --option CPUCOUNT=4",
                                  "--option _testthread=1 --option NOTHREADS="};
  for (const char* program : programs) {
    const std::string base =
        "run " + examples + program + " --data " + examples + "data --dump levels";
    const Outcome serial = run_qor(base);
    ASSERT_EQ(serial.status, 0) << program << "\n" << serial.output;
    for (const char* options : thread_options) {
      const Outcome threaded = run_qor(base + " " + options);
      EXPECT_EQ(threaded.status, 0) << program << " " << options;
      EXPECT_EQ(threaded.output, serial.output) << program << " " << options;
    }
  }
}

// CLASS values whose texts meet in one level (fixtures/level_texts.csv, written by
// make_level_texts.py): "Q", "  Q" and "Q " are the level "Q" and "q" one of its own; 0.3 and
// 0.1 + 0.2 are "0.3" under BEST12.; 0.7 to 1.3 are "1" under 4.0; "alpha1", "alpha2" and
// " alpha3" (its blank gone before the cut) are "alp" under TRUNCATE=3; blank and missing values leave their rows out. Every table, message
// and the levels view are the same serially and on 1 to 8 CPUs, for fixed and random effects
// and BY groups.
struct LevelTextCase {
  const char* name;
  const char* program;
  std::vector<std::string> class_lines;  // the serial Class Level Information rows, per BY group
};

std::string write_program(const std::string& name, const std::string& text) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qor_level_texts_" + std::to_string(::getpid()) + "_" + name + ".qor");
  std::ofstream(path) << text;
  return path.string();
}

// Rows of the fixture whose values of `columns` are all present (blank or "." is missing),
// per value of the BY column g ("" without BY groups).
std::map<std::string, int> usable_rows(const std::vector<std::string>& columns, bool by) {
  std::ifstream in(std::string(QOR_TEST_SOURCE_DIR) + "/tests/levelize/fixtures/level_texts.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  std::map<std::string, int> counts;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    fields.resize(names.size());
    auto value = [&](const std::string& name) {
      return fields[static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin())];
    };
    bool present = true;
    for (const std::string& c : columns) {
      const std::string v = value(c);
      if (v.find_first_not_of(' ') == std::string::npos || v == ".") present = false;
    }
    if (present) ++counts[by ? value("g") : ""];
  }
  return counts;
}

TEST(ThreadedRunner, LevelTextsThatMeetInOneLevelGiveTheSameTablesWithThreads) {
  const std::vector<LevelTextCase> cases = {
      {"fixed",
       "proc tovarin data=level_texts;\n  by g;\n  class c n r;\n  model y = c n r x / solution;\n"
       "  lsmeans c n / diff;\nrun;\n",
       {"c           5  Q Qq R S q", "n           3  0.3 1 2", "r           2  1 2"}},
      {"random",
       "proc tovarin data=level_texts;\n  by g;\n  class c n s;\n  model y = n x / solution;\n"
       "  random c s / solution;\nrun;\n",
       {"c           5  Q Qq R S q", "n           3  0.3 1 2"}},
      {"truncated",
       "proc tovarin data=level_texts;\n  class c s t / truncate=3;\n  model y = t x;\n  random c s(t);\nrun;\n",
       {"c           5  Q Qq R S q", "t           4  alp be bet gam"}},
  };
  const std::map<std::string, std::vector<std::string>> used_columns = {
      {"fixed", {"c", "n", "r"}}, {"random", {"c", "n", "s"}}, {"truncated", {"c", "s", "t"}}};
  const std::string data = std::string(QOR_TEST_SOURCE_DIR) + "/tests/levelize/fixtures";
  for (const LevelTextCase& c : cases) {
    const std::string program = write_program(c.name, c.program);
    const std::string base = "run " + program + " --data " + data + " --dump levels";
    const Outcome serial = run_qor(base);
    ASSERT_EQ(serial.status, 0) << c.name << "\n" << serial.output;
    for (const std::string& line : c.class_lines) {
      EXPECT_NE(serial.output.find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << serial.output;
    }
    const bool by = std::string(c.program).find("by g;") != std::string::npos;
    for (const auto& [group, rows] : usable_rows(used_columns.at(c.name), by)) {
      const std::string used = "Number of Observations Used  " + std::to_string(rows);
      EXPECT_NE(serial.output.find(used), std::string::npos) << c.name << " group " << group << ": " << used;
    }
    for (int cpus = 1; cpus <= 8; ++cpus) {
      const std::string options = std::string(cpus % 2 == 0 ? "--option _testthread=1" : "--option _testthreadzlev=1") +
                                  " --option CPUCOUNT=" + std::to_string(cpus);
      const Outcome threaded = run_qor(base + " " + options);
      EXPECT_EQ(threaded.status, 0) << c.name << " " << options;
      EXPECT_EQ(threaded.output, serial.output) << c.name << " " << options;
    }
    std::filesystem::remove(program);
  }
}

// A CLASS variable without a single value leaves no usable observation: the note names it and
// the fix on every road of the level pass (serial, the step's thread reading the rows for the
// workers, the workers reading their own), PERFORMANCE THREADLEVELIZE included.
TEST(ThreadedRunner, AVariableWithoutAValueIsNamedWithThreads) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qor_no_values_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "nosubject.csv") << "Subject,Days,Reaction\n,0,249.6\n,1,258.7\n,0,222.7\n,1,205.3\n";
  const std::string model = "proc tovarin data=nosubject;\n  class Subject;\n  model Reaction = Days Subject;\n";
  const std::string plain = write_program("no_values", model + "run;\n");
  const std::string threaded = write_program("no_values_threaded", model + "  performance threadlevelize;\nrun;\n");
  const std::string note =
      "NOTE: No usable observations: every value of the CLASS variable Subject is missing, so the BY group is not "
      "fitted. Give the variable values, or take it out of the model.";
  const struct {
    const std::string& program;
    const char* options;
  } runs[] = {{plain, ""},
              {threaded, "--option CPUCOUNT=2"},
              {plain, "--option _testthread=1 --option CPUCOUNT=2"},
              {plain, "--option _testthreadzlev=1 --option CPUCOUNT=4"}};
  for (const auto& r : runs) {
    const Outcome run = run_qor("run " + r.program + " --data " + folder.string() + " " + r.options);
    EXPECT_EQ(run.status, 2) << r.options << "\n" << run.output;
    EXPECT_NE(run.output.find(note), std::string::npos) << r.options << "\n" << run.output;
    EXPECT_EQ(run.output.find("NOTE: No usable observations: the BY group is not fitted."), std::string::npos)
        << r.options << "\n" << run.output;
  }
  std::filesystem::remove(plain);
  std::filesystem::remove(threaded);
  std::filesystem::remove_all(folder);
}

}  // namespace
