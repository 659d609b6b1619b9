// The runner end to end: exit statuses, module checks and messages, run as a separate
// process from the build tree.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include "reports/capture_command.h"

namespace {

struct Outcome {
  int status;
  std::string output;
};

std::string build_dir() { return QOR_TEST_BUILD_DIR; }

std::string source_dir() { return QOR_TEST_SOURCE_DIR; }

Outcome run_qor(const std::string& arguments) {
  std::string command = build_dir() + "/bin/qor " + arguments + " 2>&1";
  const CapturedCommand run = capture_command(command);
  return Outcome{run.status, run.output};
}

// Writes the program text to a file of this process only, removed when the case ends;
// "{program}" in the arguments becomes its path.
struct ProgramFile {
  std::string path;
  ProgramFile(std::string& arguments, const char* program) {
    if (program == nullptr) return;
    path = testing::TempDir() + "qor_runner_" + std::to_string(getpid()) + ".qor";
    std::ofstream(path) << program;
    std::size_t at = arguments.find("{program}");
    if (at != std::string::npos) arguments.replace(at, 9, path);
  }
  ~ProgramFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

struct RunnerCase {
  const char* name;
  std::string arguments;
  int exit_status;
  const char* output_has;
  const char* program = nullptr;  // text of the program file named by "{program}"
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

std::vector<RunnerCase> runner_cases() {
  std::string lib = build_dir() + "/tests/";
  return {
      {"info_prints_descriptor", "info", 0, "constants    3 9683 0x2053C8D2 15"},
      {"example_runs", "run " + source_dir() + "/examples/first.qor --data " + source_dir() + "/examples/data", 0,
       "ended with status 0"},
      {"usage_error", "walk", 64, "ERROR: unknown command 'walk'.\nNOTE: 'qor --help' shows the usage."},
      {"help", "--help", 0, "usage: qor run"},
      {"help_command", "help", 0, "usage: qor run"},
      {"run_help", "run --help", 0, "usage: qor run"},
      {"version", "--version", 0, "module qortovar release T1.0"},
      {"unreadable_program", "run /nonexistent/program.qor", 66, "cannot be read"},
      {"bad_option_value", "run {program} --option CPUCOUNT=zero", 64, "not valid for CPUCOUNT",
       "proc tovarin; run;"},
      {"options_error_in_program", "run {program}", 2, "is not known", "options frobnicate;\nproc tovarin; run;"},
      {"unknown_procedure", "run {program}", 2, "not available", "proc other; run;"},
      {"two_steps_run", "run {program}", 2, "(step 2, line 2) ended with status 1008",
       "proc tovarin; run;\nproc tovarin noprint; run;"},
      // An error found while a statement is read names the statement, its line in the program
      // file (not the PROC line) and what is wrong; comments and statements over several lines
      // do not shift the count.
      {"error_names_statement_and_line", "run {program} --data " + source_dir() + "/examples/data", 2,
       "ERROR: MODEL statement, line 5: Variable Dayz not found; did you mean Days, a variable of the data set?\n",
       "proc tovarin data=sleepstudy;\n  /* a comment\n     over two lines */ class\n    Subject;\n"
       "  model Reaction = Dayz;\nrun;\n"},
      {"continuous_variable_named", "run {program} --data " + source_dir() + "/examples/data", 2,
       "ERROR: LSMEANS statement, line 4: The continuous variable Days is not allowed in this effect list.\n",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  lsmeans Days;\nrun;\n"},
      {"syntax_error_line", "run {program} --data " + source_dir() + "/examples/data", 2,
       "ERROR: line 3: SLOPE is not an option of the MODEL statement",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days / slope;\nrun;\n"},
      // A statement check after the reading names its statement's line when the step has one
      // statement of that name.
      {"check_after_reading_names_line", "run {program} --data " + source_dir() + "/examples/data", 2,
       "ERROR: line 4: The REPEATED statement needs an effect.\n",
       "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n  repeated / subject=Subject;\n"
       "run;\n"},
      {"missing_data_file_names_path", "run {program} --data /nonexistent/folder", 2,
       "ERROR: TOVARIN statement, line 1: The data set nosuch does not exist or cannot be read: "
       "/nonexistent/folder/nosuch.csv (No such file or directory).",
       "proc tovarin data=nosuch;\n  model y = x;\nrun;\n"},
      {"no_data_folder", "run {program}", 2, "no default library is assigned: give the runner --data DIR.",
       "proc tovarin data=nosuch;\n  model y = x;\nrun;\n"},
      {"module_missing", "info --module /nonexistent/libqortovar.so", 2, "does not exist"},
      {"not_a_module", "info --module " + lib + "libfoundation_not_a_module.so", 2, "is not a procedure module"},
      {"damaged_text", "info --module " + lib + "libfoundation_bad_text.so", 2, "QOR_Image_Information="},
      {"damaged_marker", "info --module " + lib + "libfoundation_bad_marker.so", 2, "marker DEADBEEF"},
  };
}

class Runner : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(Runner, ExitsWithItsStatusAndSaysWhy) {
  const RunnerCase& c = GetParam();
  std::string arguments = c.arguments;
  ProgramFile program(arguments, c.program);
  Outcome o = run_qor(arguments);
  EXPECT_EQ(o.status, c.exit_status) << o.output;
  EXPECT_NE(o.output.find(c.output_has), std::string::npos) << o.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, Runner, ::testing::ValuesIn(runner_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every line the runner writes to standard error starts with its severity, for the shipped
// examples (notes on convergence and on unused observations included) and for failing steps.
TEST(RunnerMessages, EveryStandardErrorLineHasItsPrefix) {
  const std::string examples = source_dir() + "/examples/";
  const std::string missing_rows = testing::TempDir() + "qor_prefix_" + std::to_string(getpid());
  std::ofstream(missing_rows + ".csv") << "g,y,x\n1,1,1\n1,.,2\n2,3,NA\n2,4,4\n1,5,2\n2,,1\n";
  std::ofstream(missing_rows + ".qor") << "proc tovarin data=" << missing_rows.substr(missing_rows.rfind('/') + 1)
                                       << ";\n  class g;\n  model y = x;\n  random g;\nrun;\n"
                                       << "proc tovarin data=nosuch;\n  model y = x;\nrun;\n";
  const std::string runs[] = {
      "run " + examples + "first.qor --data " + examples + "data",
      "run " + examples + "sleepstudy.qor --data " + examples + "data",
      "run " + examples + "splitplot.qor --data " + examples + "data",
      "run " + missing_rows + ".qor --data " + testing::TempDir(),
      "walk",
  };
  for (const std::string& run : runs) {
    const std::string command = build_dir() + "/bin/qor " + run + " 2>&1 >/dev/null";
    const std::string errors = capture_command(command).output;
    ASSERT_FALSE(errors.empty()) << run;
    std::size_t start = 0;
    while (start < errors.size()) {
      std::size_t end = errors.find('\n', start);
      if (end == std::string::npos) end = errors.size();
      const std::string line = errors.substr(start, end - start);
      EXPECT_TRUE(line.rfind("NOTE: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0 || line.rfind("ERROR: ", 0) == 0)
          << run << "\n" << line;
      start = end + 1;
    }
  }
  std::remove((missing_rows + ".csv").c_str());
  std::remove((missing_rows + ".qor").c_str());
}

// --progress notes the data set read, the set-up phases and each iteration as the Iteration
// History shows it, on standard error only; without it (standard error is no terminal here)
// nothing of it appears, and the JSON log never holds it.
TEST(RunnerProgress, NotesPhasesAndEachIterationOnlyWhenAsked) {
  const std::string examples = source_dir() + "/examples/";
  const std::string json = testing::TempDir() + "qor_progress_" + std::to_string(getpid()) + ".json";
  const std::string run = "run " + examples + "sleepstudy.qor --data " + examples + "data --json " + json;
  auto errors_of = [&](const std::string& arguments) {
    return capture_command(build_dir() + "/bin/qor " + arguments + " 2>&1 >/dev/null").output;
  };
  const std::string quiet = errors_of(run);
  EXPECT_EQ(quiet.find("Iteration"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("Read data set"), std::string::npos) << quiet;

  const std::string shown = errors_of(run + " --progress");
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  std::size_t at = 0;
  for (const char* phase : {"NOTE: Read data set sleepstudy: 180 observations of 3 variables. (",
                            "NOTE: Levelizing: reading the levels of the BY group. (",
                            "NOTE: Data pass: reading the observations into the mixed-model equations. (",
                            "NOTE: Estimating the covariance parameters. ("}) {
    const std::size_t found = shown.find(phase, at);
    ASSERT_NE(found, std::string::npos) << phase << "\n" << shown;
    at = found;
  }
  // One note per Iteration History row, in order, with the row's objective.
  std::size_t rows = 0;
  for (const auto& item : document["steps"][0]["groups"][0]["items"]) {
    if (item["name"] != "IterHistory") continue;
    for (const auto& row : item["rows"]) {
      char expected[96];
      std::snprintf(expected, sizeof expected, "NOTE: Iteration %d: objective %.10g, max gradient ", row[0].get<int>(),
                    row[2].get<double>());
      const std::size_t found = shown.find(expected, at);
      EXPECT_NE(found, std::string::npos) << expected << "\n" << shown;
      if (found != std::string::npos) at = found;
      ++rows;
    }
  }
  EXPECT_GE(rows, 3u);
  EXPECT_EQ(document["steps"][0]["log"].dump().find("Iteration"), std::string::npos);
  std::remove(json.c_str());
}

// A long pass says how far it has come: under a clock that moves on a fixed step at each
// reading (the test hook), a pass that reads it every N units of its work and notes once a
// second has gone by notes every 2N units at 0.5 s a reading, on any machine. Each pass (the
// reading of the data set's file, at the first record's end past each 16 KB; the levels, the
// data pass, the summing of the equations and the OUTPUT data set's rows, every 1,024 rows;
// the laying out of a CLASS variable's levels, every 256; the factoring of the equations,
// every 256 columns; each pass of their selected inversion, at the first chunk of 16 columns
// past each 256; the laying out of the factor's columns that ends their ordering, every 256)
// notes at that spacing from its start to its end, its counts rising to its whole; the
// ordering of the equations notes its start as well.
TEST(RunnerProgress, LongPassesNoteHowFarTheyAreAtABoundedSpacing) {
  const std::string folder = testing::TempDir() + "qor_spacing_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
  constexpr long long kRows = 10000, kLevels = 2500;
  long long file_bytes = 0;
  {
    std::ofstream data(folder + "/spaced.csv");
    data << "g,x,y\n";
    for (long long i = 0; i < kRows; ++i) {
      data << "G" << i % kLevels << "," << (i * 37 % 101) / 10.0 << "," << 10 + i % kLevels % 7 + (i * 13 % 17) / 4.0
           << "\n";
    }
    file_bytes = static_cast<long long>(data.tellp());
    std::ofstream(folder + "/fit.qor") << "proc tovarin data=spaced;\n  class g;\n  model y = x;\n  random g;\n"
                                          "  output out=spaced_pred pred=p;\nrun;\n";
  }
  const CapturedCommand run = capture_command("QOR_TEST_CLOCK_STEP=0.5 " + build_dir() + "/bin/qor run " + folder +
                                              "/fit.qor --data " + folder + " --progress 2>&1 >/dev/null");
  ASSERT_EQ(run.status, 0) << run.output;
  struct Pass {
    const char* prefix;
    const char* unit;
    long long total;    // 0: a pass's own (the inversion's passes take some of the columns each)
    long long spacing;  // twice the units between readings of the clock
  };
  const long long kColumns = kLevels + 2;  // the intercept, x and the levels of g
  for (const Pass pass : {Pass{"NOTE: Reading data set ", " bytes read.", file_bytes, 2 * (16384 + 32)},
                          Pass{"NOTE: Levelizing: ", " rows read.", kRows, 2048},
                          Pass{"NOTE: Levelizing: ", " levels laid out.", kLevels, 512},
                          Pass{"NOTE: Data pass: ", " rows read.", kRows, 2048},
                          Pass{"NOTE: Assembling the mixed-model equations: ", " records summed.", kRows, 2048},
                          Pass{"NOTE: Ordering the mixed-model equations: ", " columns laid out.", kColumns, 512},
                          Pass{"NOTE: Factoring the mixed-model equations: ", " columns.", kColumns, 512},
                          Pass{"NOTE: Inverting the mixed-model equations: ", " columns.", 0, 2 * (256 + 16)},
                          Pass{"NOTE: Writing the OUTPUT data set: ", " rows written.", kRows, 2048}}) {
    SCOPED_TRACE(pass.prefix);
    // The counts of each pass in turn (a pass starts afresh: the levels are read twice, the
    // levels and then their combinations, which may stop early; the equations are factored
    // at each point the fit evaluates).
    std::vector<std::vector<long long>> passes;
    std::vector<long long> totals;
    for (std::size_t at = run.output.find(pass.prefix); at != std::string::npos;
         at = run.output.find(pass.prefix, at + 1)) {
      long long count = 0, total = 0;
      int end = 0;
      // The data set's note names it before its counts.
      std::size_t counts = at + std::strlen(pass.prefix);
      if (pass.prefix == std::string("NOTE: Reading data set ")) counts = run.output.find(": ", counts) + 2;
      if (std::sscanf(run.output.c_str() + counts, "%lld of %lld%n", &count, &total, &end) != 2 ||
          run.output.compare(counts + end, std::strlen(pass.unit), pass.unit) != 0) {
        continue;
      }
      if (pass.total > 0) {
        EXPECT_EQ(total, pass.total);
      }
      EXPECT_LE(total, std::max(pass.total, kColumns));
      if (passes.empty() || count <= passes.back().back()) {
        passes.emplace_back();
        totals.push_back(total);
      }
      passes.back().push_back(count);
    }
    ASSERT_FALSE(passes.empty()) << run.output;
    EXPECT_GE(passes[0].size(), 4u) << run.output;
    EXPECT_GE(passes[0].back(), totals[0] - pass.spacing) << run.output;
    for (const std::vector<long long>& counts : passes) {
      long long last = 0;
      for (const long long count : counts) {
        EXPECT_LE(count - last, pass.spacing) << run.output;
        last = count;
      }
    }
  }
  // The ordering of the equations' random columns notes its start, with their number.
  EXPECT_NE(run.output.find("NOTE: Ordering the mixed-model equations: " + std::to_string(kLevels) + " columns."),
            std::string::npos)
      << run.output;
  std::system(("rm -rf " + folder).c_str());
}

// The usage a user reads names no test hook: those are environment variables.
TEST(RunnerHelp, UsageShowsNoTestHooks) {
  Outcome o = run_qor("--help");
  ASSERT_EQ(o.status, 0);
  for (const char* hook : {"fail-table", "fixed-clock", "QOR_TEST"}) {
    EXPECT_EQ(o.output.find(hook), std::string::npos) << hook;
  }
}

TEST(RunnerInfo, PrintsTwentySixVersionWordsLastNineZero) {
  Outcome o = run_qor("info");
  ASSERT_EQ(o.status, 0) << o.output;
  for (int w = 17; w < 26; ++w) {
    EXPECT_NE(o.output.find((w < 10 ? "   " : "  ") + std::to_string(w) + "  0\n"), std::string::npos) << w;
  }
  EXPECT_EQ(o.output.find("  26  "), std::string::npos);
}

// A runner whose optimization library cannot be found (installed apart from it) fits nothing:
// the step says what failed to load and how to mend it, ends with an error status, and writes
// no output data set from the starting values; the runner fails.
TEST(RunnerInstall, MissingOptimizerFailsTheStep) {
  const std::string folder = testing::TempDir() + "qor_alone_" + std::to_string(getpid());
  const std::string copy = "mkdir -p " + folder + "/bin " + folder + "/data && cp " + build_dir() + "/bin/qor " + folder +
                           "/bin/qor && cp " + source_dir() + "/examples/data/sleepstudy.csv " + folder + "/data/";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  {
    std::ofstream program(folder + "/fit.qor");
    program << "proc tovarin data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
               "  random intercept Days / subject=Subject type=un;\n  output out=pred pred=p;\nrun;\n";
  }
  const std::string command = folder + "/bin/qor run " + folder + "/fit.qor --data " + folder + "/data --module " +
                              build_dir() + "/lib/libqortovar.so 2>&1";
  const CapturedCommand run = capture_command(command);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("ERROR: The library qorvexbr cannot be loaded from the runner's lib folder: there is no lib "
                            "folder beside the runner's bin folder."),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("ERROR: The optimization library qorvexbr could not be loaded, so the covariance parameters "
                            "cannot be estimated: install the runner with its lib folder (bin/qor loads it as "
                            "../lib/libqorvexbr.so), or use METHOD=EMREML, which needs no library."),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("ended with status 1012."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Covariance Parameter Estimates"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("The data set pred"), std::string::npos) << run.output;
  EXPECT_FALSE(std::ifstream(folder + "/data/pred.csv").good());
  std::system(("rm -rf " + folder).c_str());
}

// The BLAS comes with the module, after the runner has set its thread count: a run without a
// thread count of the user's starts the runner once, not once more to set it (the loader's
// trace names each program start).
TEST(RunnerStart, RunsInTheProcessItStartedIn) {
  const std::string examples = source_dir() + "/examples/";
  const std::string command = "env -u OPENBLAS_NUM_THREADS LD_DEBUG=files " + build_dir() + "/bin/qor run " + examples +
                              "sleepstudy.qor --data " + examples + "data 2>&1";
  const CapturedCommand run = capture_command(command);
  EXPECT_EQ(run.status, 0) << run.output;
  std::size_t starts = 0;
  for (std::size_t at = run.output.find("transferring control:"); at != std::string::npos;
       at = run.output.find("transferring control:", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << run.output.substr(0, 2000);
}

}  // namespace
