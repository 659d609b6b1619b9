// An ERROR fails its step, end to end through the runner: programs, data and the runner's fault
// hooks (a failing table operation, a failing host allocation, a missing folder for utility
// files) that drive the ERROR messages of the statement readers, the data-set service, the
// levelization, the data pass, the covariance and likelihood set-up, the fit methods, the output
// data sets and the host. Each run's JSON file gives every step's log and status: no step whose
// log holds an ERROR ends with status 0, and a run that wrote an ERROR line exits with a
// failing status. (Every ERROR text of the catalogs, issued in a bare step, is checked against
// the host's own rule in the host's message tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runner_process.h"

namespace {

namespace fs = std::filesystem;
using robustness_test::RunnerCall;
using robustness_test::RunnerRun;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Four blocks of three doses; the records of a subject (block) are contiguous.
const char kGrowth[] =
    "block,dose,height\n"
    "1,1,10.2\n1,2,11.9\n1,3,13.1\n"
    "2,1,9.8\n2,2,12.4\n2,3,12.9\n"
    "3,1,10.5\n3,2,12.1\n3,3,13.8\n"
    "4,1,11.0\n4,2,12.0\n4,3,14.2\n";

// The records of block 1 are split by those of block 2.
const char kInterleaved[] =
    "block,dose,height\n"
    "1,1,10.2\n2,1,9.8\n1,2,11.9\n2,2,12.4\n3,1,10.5\n3,2,12.1\n";

std::string step_of(const std::string& statements) {
  return "proc tovarin data=growth;\n  class block;\n" + statements + "run;\n";
}

// What one run showed: exit status, log, and the JSON document (null when none was written).
struct Outcome {
  RunnerRun run;
  nlohmann::json document;
};

Outcome run_program(const std::string& name, const std::string& program, const std::string& data,
                    const Environment& environment, const std::vector<std::string>& folders = {}) {
  const std::string folder = robustness_test::fresh_folder(name);
  for (const char* sub : {"in", "out", "tmp"}) fs::create_directories(folder + "/" + sub);
  for (const std::string& sub : folders) fs::create_directories(folder + "/in/" + sub);
  robustness_test::write_file(folder + "/in/p.qor", program);
  robustness_test::write_file(folder + "/in/growth.csv", data);
  RunnerCall call;
  call.folder = folder;
  call.arguments = {"run", "in/p.qor", "--data", "in", "--json", "out/r.json"};
  call.environment = {{"TMPDIR", folder + "/tmp"}, {"QOR_TEST_FIXED_CLOCK", "1"}};
  for (const auto& [variable, value] : environment) {
    // A value "@/x" names a path inside the run's folder; a variable given replaces the default.
    std::erase_if(call.environment, [&](const auto& entry) { return entry.first == variable; });
    call.environment.emplace_back(variable, value.rfind("@/", 0) == 0 ? folder + value.substr(1) : value);
  }
  Outcome o;
  o.run = robustness_test::run_runner(call);
  const std::string text = robustness_test::read_file(folder + "/out/r.json");
  if (!text.empty()) o.document = nlohmann::json::parse(text, nullptr, false);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return o;
}

bool has_error_line(const std::string& log) {
  return log.rfind("ERROR: ", 0) == 0 || log.find("\nERROR: ") != std::string::npos;
}

// The rule itself, for any run: every step that logged an ERROR ended with a status other than
// 0, and a run with an ERROR line or a failed step did not exit with 0. `what` names the run.
void expect_errors_fail(const Outcome& o, const std::string& what) {
  ASSERT_TRUE(o.document.is_object()) << what << ": no JSON file\n" << o.run.err;
  bool failed_step = false;
  for (const auto& step : o.document["steps"]) {
    const int status = step["status"].get<int>();
    failed_step = failed_step || status != 0;
    for (const auto& entry : step["log"]) {
      if (entry["severity"] != "ERROR") continue;
      EXPECT_NE(status, 0) << what << ": ERROR " << entry["catalog"] << "/" << entry["number"] << " ("
                           << entry["text"].get<std::string>() << ") in a step that ended with status 0";
    }
  }
  if (has_error_line(o.run.err) || failed_step) {
    EXPECT_NE(o.run.exit_status, 0) << what << "\n" << o.run.err;
  }
  EXPECT_TRUE(o.run.exit_status >= 0 && o.run.exit_status <= 2) << what << ": the runner did not end normally\n"
                                                                 << o.run.err;
}

// One ERROR driven by the input: the message (catalog and number) in the log of the first
// step, that step's status, and the runner's exit status.
struct ErrorCase {
  const char* name;
  std::string program;
  std::string data;
  Environment environment;
  int catalog;
  int number;
  int step_status;
  std::vector<std::string> folders = {};  // made in in/ before the run
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::vector<ErrorCase> error_cases() {
  const std::string fit = step_of("  model height = dose;\n  random block;\n");
  return {
      // Statement readers: syntax, names and effect lists.
      {"option_the_statement_does_not_have", step_of("  model height = dose / blup;\n"), kGrowth, {}, 176, 20, 2000},
      {"variable_not_in_the_data_set", step_of("  model height = nothere;\n"), kGrowth, {}, 174, 6, 2000},
      {"estimate_of_an_effect_not_in_the_model",
       step_of("  model height = dose;\n  random block;\n  estimate 'b' block 1;\n"), kGrowth, {}, 174, 2, 2000},
      {"lsmeans_of_a_covariate", step_of("  model height = dose;\n  lsmeans dose;\n"), kGrowth, {}, 174, 3, 2000},
      // Data-set service.
      {"missing_data_set", "proc tovarin data=nothere;\n  model height = dose;\nrun;\n", kGrowth, {}, 910, 4, 2000},
      {"side_file_is_a_folder", step_of("  model height = dose;\n"), kGrowth, {}, 910, 15, 2000, {"growth.schema.json"}},
      {"value_too_large_in_a_covariate", step_of("  model height = dose;\n"),
       "block,dose,height\n1,1,10.2\n1,-inf,11.9\n2,1,9.8\n2,2,12.4\n", {}, 910, 28, 2000},
      {"text_in_the_response", step_of("  model height = dose;\n"), "block,dose,height\n1,1,tall\n1,2,11.9\n2,1,9.8\n",
       {}, 856, 14, 2000},
      {"missing_parmsdata_data_set", step_of("  model height = dose;\n  random block;\n  parms / parmsdata=nothere;\n"),
       kGrowth, {}, 856, 758, 1012},
      // Levelization, data pass, covariance and likelihood set-up, fit methods.
      {"ref_value_that_is_not_a_level",
       "proc tovarin data=growth;\n  class block(ref='9');\n  model height = dose;\n  random block;\nrun;\n", kGrowth,
       {}, 172, 394, 3000},
      {"repeated_subject_not_contiguous",
       "proc tovarin data=growth;\n  class block dose;\n  model height = dose;\n"
       "  repeated dose / subject=block type=un;\nrun;\n",
       kInterleaved, {}, 856, 24, 1008},
      {"parms_with_too_many_values", step_of("  model height = dose;\n  random block;\n  parms (1) (2) (3);\n"), kGrowth,
       {}, 856, 93, 1012},
      {"lower_bound_above_the_upper_bound",
       step_of("  model height = dose;\n  random block;\n  parms (1) (1) / lowerb=5,5 upperb=1,1;\n"), kGrowth, {}, 856,
       100, 1012},
      {"em_reml_with_an_unstructured_g",
       "proc tovarin data=growth method=emreml;\n  class block;\n  model height = dose;\n"
       "  random intercept dose / subject=block type=un;\nrun;\n",
       kGrowth, {}, 856, 108, 3000},
      // Output data sets.
      {"output_data_set_over_the_input", step_of("  model height = dose;\n  output out=growth pred;\n"), kGrowth, {}, 910,
       12, 2000},
      {"output_data_set_over_a_folder", step_of("  model height = dose;\n  output out=p pred;\n"), kGrowth, {}, 910, 13,
       2000, {"p.csv"}},
      {"blup_and_output_name_one_data_set",
       "proc tovarin data=growth blup=q;\n  class block;\n  model height = dose;\n  random block;\n"
       "  parms (1) (1);\n  output out=q pred;\nrun;\n",
       kGrowth, {}, 910, 2202, 2000},
      // Host: the runner's fault hooks and its environment.
      {"host_allocation_fails", fit, kGrowth, {{"QOR_TEST_FAIL_ALLOCATION", "40"}}, 1, 2, 1016},
      {"utility_folder_missing", fit, kGrowth, {{"TMPDIR", "@/none"}}, 1, 12, 1012},
  };
}

class ErrorStatus : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorStatus, TheErrorFailsItsStepAndTheRun) {
  const ErrorCase& c = GetParam();
  const Outcome o = run_program(c.name, c.program, c.data, c.environment, c.folders);
  expect_errors_fail(o, c.name);
  ASSERT_TRUE(o.document.is_object() && !o.document["steps"].empty()) << o.run.err;
  const auto& step = o.document["steps"][0];
  bool found = false;
  for (const auto& entry : step["log"]) {
    found = found || (entry["severity"] == "ERROR" && entry["catalog"] == c.catalog && entry["number"] == c.number);
  }
  EXPECT_TRUE(found) << "no ERROR " << c.catalog << "/" << c.number << " in the step's log:\n" << o.run.err;
  EXPECT_EQ(step["status"].get<int>(), c.step_status) << o.run.err;
  EXPECT_EQ(o.run.exit_status, c.step_status >= 1000 ? 2 : 1) << o.run.err;
}

INSTANTIATE_TEST_SUITE_P(Runner, ErrorStatus, ::testing::ValuesIn(error_cases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A program of several steps: each step's status is its own, the run fails after any of them.
TEST(ErrorStatusSteps, AFailedStepAmongCleanOnesFailsOnlyItselfAndTheRun) {
  const std::string clean = step_of("  model height = dose;\n");
  const Outcome o = run_program("steps", clean + step_of("  model height = nothere;\n") + clean, kGrowth, {});
  expect_errors_fail(o, "steps");
  ASSERT_EQ(o.document["steps"].size(), 3u) << o.run.err;
  EXPECT_EQ(o.document["steps"][0]["status"].get<int>(), 0);
  EXPECT_EQ(o.document["steps"][1]["status"].get<int>(), 2000);
  EXPECT_EQ(o.document["steps"][2]["status"].get<int>(), 0);
  EXPECT_EQ(o.run.exit_status, 2);
}

// A fit whose tables take every kind of table operation: fixed-effect solution, random-effect
// solution, an estimate, LS-means and an output data set.
const char kTablesProgram[] =
    "proc tovarin data=growth;\n  class block dose;\n  model height = dose / solution;\n"
    "  random intercept / subject=block solution;\n  estimate 'd' dose 1 -1 0;\n  lsmeans dose;\n"
    "  output out=predicted pred;\nrun;\n";

// A failed table operation says so once: the one ERROR of the step names the table it was
// writing (one the clean run writes), or the step's tables when no table was open, and the
// status the output system returned.
void expect_table_failure_named(const Outcome& failed, const Outcome& clean, const std::string& table,
                                const std::string& what) {
  std::vector<std::string> errors;
  for (const auto& entry : failed.document["steps"][0]["log"]) {
    if (entry["severity"] == "ERROR") errors.push_back(entry["text"].get<std::string>());
  }
  ASSERT_EQ(errors.size(), 1u) << what << "\n" << failed.run.err;
  if (table.empty()) {
    EXPECT_EQ(errors[0], "The tables of the step could not be written: the output system returned status -77.") << what;
    return;
  }
  EXPECT_EQ(errors[0], "The table " + table + " could not be written: the output system returned status -77.") << what;
  bool written = false;
  for (const auto& item : clean.document["steps"][0]["groups"][0]["items"]) written = written || item["name"] == table;
  EXPECT_TRUE(written) << what << ": the clean run writes no table " << table;
}

// Every kind of table operation failing with a status of its own: the step ends with that
// status and the run exits with 2; with the benign status the run is as without the failure.
// Operations the fit never asks for (factoid rows, groups, status texts) leave it as it is.
TEST(ErrorStatusTables, EveryKindOfFailingTableOperationFailsTheStep) {
  const Outcome clean = run_program("tables_clean", kTablesProgram, kGrowth, {});
  ASSERT_EQ(clean.run.exit_status, 0) << clean.run.err;
  // The table the failed operation's message names: its first use is in that table ("" for an
  // operation on the manager, before any table: the message names the step's tables).
  const struct {
    int id;
    bool used;
    const char* table;
  } operations[] = {{147, true, ""},          {164, false, ""},         {298, true, "ModelInfo"},
                    {299, true, "ModelInfo"}, {300, false, ""},         {316, true, "ModelInfo"},
                    {329, true, "ModelInfo"}, {338, true, "ModelInfo"}, {358, false, ""},
                    {422, true, "ModelInfo"}, {428, true, "ModelInfo"}, {439, true, ""}};
  // Two operations (four runs) at a time.
  for (std::size_t first = 0; first < std::size(operations); first += 2) {
    std::vector<std::future<Outcome>> runs;
    for (std::size_t i = first; i < std::min(first + 2, std::size(operations)); ++i) {
      for (const char* status : {"-77", "benign"}) {
        const std::string id = std::to_string(operations[i].id);
        runs.push_back(std::async(std::launch::async, [id, status] {
          return run_program("tables_" + id + status, kTablesProgram, kGrowth,
                             {{"QOR_TEST_FAIL_TABLE_OP_ID", id}, {"QOR_TEST_FAIL_TABLE_STATUS", status}});
        }));
      }
    }
    for (std::size_t i = first, k = 0; i < std::min(first + 2, std::size(operations)); ++i) {
      const auto& op = operations[i];
      const std::string what = "operation " + std::to_string(op.id);
      const Outcome failed = runs[k++].get();
      const Outcome benign = runs[k++].get();
      expect_errors_fail(failed, what);
      expect_errors_fail(benign, what + " (benign)");
      EXPECT_EQ(benign.run.exit_status, 0) << what << " (benign)\n" << benign.run.err;
      EXPECT_EQ(benign.run.out, clean.run.out) << what << " (benign)";
      if (!op.used) {
        EXPECT_EQ(failed.run.out, clean.run.out) << what;
      }
      if (!failed.document.is_object()) continue;
      EXPECT_EQ(failed.document["steps"][0]["status"].get<int>(), op.used ? -77 : 0) << what << "\n" << failed.run.err;
      EXPECT_EQ(failed.run.exit_status, op.used ? 2 : 0) << what;
      if (op.used) expect_table_failure_named(failed, clean, op.table, what);
    }
  }
}

// The Nth table operation of the run failing, for N over the whole run (every eighth, from the
// manager's creation to past the last row): never an ERROR with status 0, never a run that
// exits with 0 after a failure.
TEST(ErrorStatusTables, FailingTableOperationsAcrossTheRunFailTheStep) {
  constexpr int kStride = 8;
  constexpr int kMostOperations = 5000;  // a run still failing past this is a fault
  const Outcome clean = run_program("sweep_clean", kTablesProgram, kGrowth, {});
  ASSERT_EQ(clean.run.exit_status, 0) << clean.run.err;
  int first_success = 0;
  for (int n = 1; first_success == 0 && n <= kMostOperations; n += 4 * kStride) {
    std::vector<std::future<Outcome>> batch;
    for (int k = 0; k < 4; ++k) {
      const int at = n + k * kStride;
      batch.push_back(std::async(std::launch::async, [at] {
        return run_program("sweep_" + std::to_string(at), kTablesProgram, kGrowth,
                           {{"QOR_TEST_FAIL_TABLE_OP", std::to_string(at)}, {"QOR_TEST_FAIL_TABLE_STATUS", "-77"}});
      }));
    }
    for (int k = 0; k < 4; ++k) {
      const Outcome o = batch[k].get();
      const std::string what = "operation number " + std::to_string(n + k * kStride);
      expect_errors_fail(o, what);
      if (first_success != 0 || !o.document.is_object()) continue;
      if (o.run.exit_status == 0) {
        first_success = n + k * kStride;
        EXPECT_EQ(o.run.out, clean.run.out) << what << ": a run past the last operation differs";
      } else {
        EXPECT_EQ(o.run.exit_status, 2) << what << "\n" << o.run.err;
        EXPECT_NE(o.document["steps"][0]["status"].get<int>(), 0) << what;
        int errors = 0;
        for (const auto& entry : o.document["steps"][0]["log"]) {
          if (entry["severity"] != "ERROR") continue;
          ++errors;
          EXPECT_EQ(entry["text"].get<std::string>().rfind("The table", 0), 0u) << what << "\n" << o.run.err;
        }
        EXPECT_EQ(errors, 1) << what << "\n" << o.run.err;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(first_success, 50);  // the sweep reached the fit's tables
}

}  // namespace
