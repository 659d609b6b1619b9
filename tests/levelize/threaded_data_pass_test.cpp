// The data pass's records made on pass threads ("_testthreadpass": ranges of three rows, at
// the CPUCOUNT asked for) against the pass on the step's thread alone: every table, message and
// number of the JSON output is the same at 1, 2, 3 and 8 threads, for crossed and nested
// random effects, rows with missing responses, covariates, CLASS values and weights (the rows
// the threads leave to the step's thread), zero and negative weights, BY groups, LS-means (the
// column sums), the SIMPLE statistics of the model information and an OUTPUT data set (every
// row's record, used or not). With "_testthreadpassstop" the step's thread makes the first rows
// alone, takes a few batches from the threads and makes the rest alone again, as where the
// threads gain nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reports/capture_command.h"

namespace {

struct PassRun {
  int status = -1;
  std::string output;
  std::string json;
  std::string output_data;  // pass_out.csv, when the program writes it
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 300 rows in two BY groups: subjects s (24) crossed with items i (10), animals b within herds a,
// fixed f (3 levels), covariate x, weight w, response y; about one row in 17 misses a value and
// one in 23 has a weight of 0 or below. Written from a fixed generator, so the file is the
// same on every run.
std::string write_data(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "pass_threads.csv");
  out << "g,s,i,a,b,f,x,w,y\n";
  std::uint64_t state = 20261216;
  auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (int row = 0; row < 300; ++row) {
    const int g = row < 170 ? 1 : 2;
    const std::uint64_t s = next(24), i = next(10), a = next(6), b = next(4), f = next(3);
    const double x = static_cast<double>(next(1000)) / 100.0;
    const double w = 0.5 + static_cast<double>(next(100)) / 50.0;
    const double y = 10.0 + 0.3 * static_cast<double>(s % 5) + 0.2 * static_cast<double>(i) + 0.5 * x +
                     static_cast<double>(next(1000)) / 250.0;
    std::ostringstream line;
    line << g << ",S" << s << ",I" << i << ",H" << a << ",A" << b << "," << f << "," << x << "," << w << "," << y;
    std::string text = line.str();
    std::vector<std::string> fields;
    std::stringstream split(text);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (row % 17 == 5) fields[1 + next(8)] = "";  // a missing CLASS value, covariate, weight or response
    if (row % 23 == 7) fields[7] = next(2) == 0 ? "0" : "-1";
    for (std::size_t k = 0; k < fields.size(); ++k) out << (k > 0 ? "," : "") << fields[k];
    out << "\n";
  }
  return folder.string();
}

PassRun run_qor(const std::string& program, const std::string& data, const std::string& options) {
  const std::string json = program + ".json";
  const std::string output_data = data + "/pass_out.csv";
  std::filesystem::remove(json);
  std::filesystem::remove(output_data);
  const std::string command = "QOR_TEST_FIXED_CLOCK=1 " + std::string(QOR_TEST_BUILD_DIR) + "/bin/qor run " + program +
                              " --data " + data + " --json " + json + " " + options + " 2>&1";
  const CapturedCommand captured = capture_command(command);
  PassRun run;
  run.status = captured.status;
  run.output = captured.output;
  run.json = read_file(json);
  run.output_data = read_file(output_data);
  return run;
}

TEST(ThreadedDataPass, SameTablesAndNumbersAtAnyThreadCount) {
  struct Case {
    const char* name;
    const char* statements;
  };
  const Case cases[] = {
      {"crossed", "class s i f;\n  model y = f x / solution;\n  random s i;\n  output out=pass_out pred resid;\n"},
      {"nested", "class a b f;\n  model y = f x / solution;\n  random int / subject=a;\n  random int / subject=b(a);\n"},
      {"weighted", "class s f;\n  model y = f x / solution;\n  weight w;\n  random s / solution;\n  lsmeans f / diff;\n"},
      {"by groups", "by g;\n  class s i f;\n  model y = f x f*x;\n  random s s*f;\n  lsmeans f;\n"},
  };
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qor_pass_threads_" + std::to_string(::getpid()));
  const std::string data = write_data(folder);
  for (const Case& c : cases) {
    const std::string program = (folder / (std::string("program_") + std::to_string(&c - cases) + ".qor")).string();
    std::ofstream(program) << "proc tovarin data=pass_threads;\n  " << c.statements << "run;\n";
    const PassRun serial = run_qor(program, data, "--option _testthreadpass=0");
    ASSERT_EQ(serial.status, 0) << c.name << "\n" << serial.output;
    ASSERT_NE(serial.json.find("\"CovParms\""), std::string::npos) << c.name << "\n" << serial.output;
    if (std::string(c.statements).find("output") != std::string::npos) {
      ASSERT_EQ(std::count(serial.output_data.begin(), serial.output_data.end(), '\n'), 301) << c.name;
    }
    const char* const runs[] = {"CPUCOUNT=1", "CPUCOUNT=2", "CPUCOUNT=3", "CPUCOUNT=8",
                                "CPUCOUNT=2 --option _testthreadpassstop=1",
                                "CPUCOUNT=8 --option _testthreadpassstop=1"};
    for (const char* run : runs) {
      const std::string options = std::string("--option _testthreadpass=1 --option ") + run;
      const PassRun threaded = run_qor(program, data, options);
      EXPECT_EQ(threaded.status, 0) << c.name << " " << options;
      EXPECT_EQ(threaded.output, serial.output) << c.name << " " << options;
      EXPECT_EQ(threaded.json, serial.json) << c.name << " " << options;
      EXPECT_EQ(threaded.output_data, serial.output_data) << c.name << " " << options;
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
