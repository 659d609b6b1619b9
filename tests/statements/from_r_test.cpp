// What a user coming from R meets first, run through the built runner: files that R's
// write.csv wrote (bare NA among quoted texts, R's column names, its row names), the runner's
// options in the forms its help shows, an OPTIONS statement that fails and TEST and LSMEANS
// statements without effects. Each case gives the exit status, whole lines of standard error
// and of the listing, and, where it matters, the entries of the JSON file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "reports/capture_command.h"

namespace {

namespace fs = std::filesystem;

// An entry of the JSON file's steps: its name, status and lines its log must hold.
struct JsonEntry {
  // Procedure and status must match exactly.
  std::string procedure;
  int status;
  // These texts stand without the "ERROR: " or "NOTE: " that begins them on standard error.
  // Further log lines are allowed.
  std::vector<std::string> log;
};

// The message and listing lists name lines that must occur, in whatever order and among others.
// The JSON entries are stricter: their number and order must match the steps of the file.
struct FromRCase {
  const char* name;
  std::string program;
  // Joined with blanks into a shell command without quotes, so an argument must not hold blanks or
  // characters that the shell interprets.
  std::vector<std::string> arguments;  // after --data DIR
  int exit_status;
  std::vector<std::string> messages;   // whole lines of standard error
  std::vector<std::string> listing;    // whole lines of standard output
  std::vector<std::string> absent;     // no line of standard error starts so
  // When empty, the runner is not given --json at all.
  std::vector<JsonEntry> json;         // when given: the JSON file's entries, in order
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    // Padding at the end of listing lines is cut so that whole lines can be compared. For a line
    // of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the line becomes
    // empty.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

// A file that cannot be opened gives an empty text. The JSON parse below then turns that into a
// failed check.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kOrthodont =
    "proc tovarin data=orthodont_na;\n  class Subject Sex;\n  model distance = age Sex;\n"
    "  random intercept / subject=Subject;\n";

// After the blanks are gone and the text is cut to one character, the six rows form the levels Q,
// R and S.
const std::string kPadded = "proc tovarin data=padded;\n  class s / truncate=1;\n  model y = s / solution;\nrun;\n";
// The columns are estimate, standard error, degrees of freedom, t and p. With three rows in Q and
// two in S the error is sqrt(4/3 * (1/3 + 1/2)) = 1.05409, and -4 / 1.05409 gives -3.79. Six rows
// less three means leave 3 degrees of freedom. The blanks between the columns count in the
// comparison.
const char* const kPaddedQ = "s          Q  -4.00000   1.05409   3  -3.79  0.0321";
// With one row in R the error is sqrt(4/3 * (1 + 1/2)) = 1.41421, and -2 / 1.41421 gives -1.41.
const char* const kPaddedR = "s          R  -2.00000   1.41421   3  -1.41  0.2522";

TEST(FromR, EachCaseReadsAsRWroteItOrSaysWhy) {
  const std::string fit = kOrthodont + "run;\n";
  // Shared by the notes on changed names, so a new wording of the rule is entered once for them.
  const std::string name_rule = "a variable name is a letter or underscore, then letters, digits or underscores, at most 32 "
                                "characters.";
  const FromRCase cases[] = {
      // ---- Files that R's write.csv wrote.
      {"bare_na_among_quoted_texts_is_missing", fit, {}, 0,
       {"NOTE: 5 observations are not used: 5 with a missing value or an unknown level of Subject or Sex in every "
        "design."},
       {"Sex           2  Female Male", "Number of Observations Read  108", "Number of Observations Used  103"},
       {"NOTE: The text NA"}, {}},
      {"quoted_text_na_is_a_level",
       "proc tovarin data=regions;\n  class Site Region;\n  model y = Region;\n  random Site;\nrun;\n", {}, 0,
       {"NOTE: The text NA in the character variable Region of data set regions is read as a level, not as a missing "
        "value (12 values): a missing text is an empty field, or an NA without quotes in a column whose other texts "
        "are quoted, as R's write.csv writes it."},
       {"Region       2  EU NA", "Number of Observations Used  24"}, {}, {}},
      {"r_name_with_a_dot",
       "proc tovarin data=ham;\n  class Consumer Product Information;\n"
       "  model Informed_liking = Product Information Product*Information;\n  random Consumer Consumer*Product;\nrun;\n",
       {}, 0,
       {"NOTE: The variable name \"Informed.liking\" in column 3 of data set ham is read as Informed_liking: " + name_rule},
       {"Dependent Variable         Informed_liking"}, {}, {}},
      {"long_names_cut_and_kept_unique",
       "proc tovarin data=long_names;\n  class Group;\n"
       "  model Score_before_the_product_informa = Score_before_the_product_infor_2;\n  random Group;\nrun;\n",
       {}, 0,
       {"NOTE: The variable name \"Score.before.the.product.information.was.given\" in column 2 of data set long_names "
        "is read as Score_before_the_product_informa: " + name_rule,
        "NOTE: The variable name \"Score.before.the.product.information.was.given.again\" in column 3 of data set "
        "long_names is read as Score_before_the_product_infor_2: " + name_rule},
       {"Number of Observations Used  20"}, {}, {}},
      {"row_names_as_an_unnamed_column", "proc tovarin data=row_names;\n  class Site;\n  model y = ;\n  random Site;\nrun;\n",
       {}, 2,
       {"ERROR: TOVARIN statement, line 1: Column 1 of data set row_names has no name in the header line: name it (a "
        "file that R's write.csv wrote with its row names has them as an unnamed first column: write it with "
        "write.csv(..., row.names = FALSE))."}, {}, {}, {}},
      {"name_without_a_letter_or_digit", "proc tovarin data=odd_name;\n  class Site;\n  model Site = ;\nrun;\n", {}, 2,
       {"ERROR: TOVARIN statement, line 1: The variable name \"%\" in column 2 of data set odd_name cannot be read: a "
        "variable name is a letter or underscore, then letters, digits or underscores, at most 32 characters, and a "
        "name that breaks this rule is read with each other character as an underscore, but this one has no letter or "
        "digit. Rename the column in the header line."}, {}, {}, {}},

      // Texts with leading blanks (R keeps them in quotes): a level is the text without them,
      // and TRUNCATE= cuts it after they are gone, " QX" and "QY" both to Q. The estimates are
      // the cell means' differences from S: Q (1 2 3) 2 - 6, R 4 - 6, residual variance 4/3.
      {"leading_blanks_before_truncate", kPadded, {}, 0, {},
       {"s           3  Q R S", "Number of Observations Used  6", kPaddedQ, kPaddedR}, {}, {}},
      {"leading_blanks_before_truncate_threaded_levels", kPadded, {"--option", "_testthreadzlev=1"}, 0, {},
       {"s           3  Q R S", "Number of Observations Used  6", kPaddedQ, kPaddedR}, {}, {}},

      // ---- The runner's options and the OPTIONS statement.
      {"options_statement_error_in_the_json_file", "options threads cpucount=0;\n" + fit, {}, 2,
       {"ERROR: line 1: The value '0' is not valid for CPUCOUNT= (1 to 1024 or ACTUAL).",
        "NOTE: OPTIONS statement (line 1) ended with status 2000."},
       {},
       {},
       {{"OPTIONS", 2000,
         {"line 1: The value '0' is not valid for CPUCOUNT= (1 to 1024 or ACTUAL).",
          "OPTIONS statement (line 1) ended with status 2000."}},
        {"TOVARIN", 0, {"PROC TOVARIN (step 1, line 2) ended with status 0."}}}},
      {"options_statement_syntax_error_in_the_json_file", "options cpucount=;\n" + fit, {}, 2,
       {"ERROR: line 1: The option CPUCOUNT= has no value.", "NOTE: OPTIONS statement (line 1) ended with status 2000."},
       {},
       {},
       {{"OPTIONS", 2000, {"line 1: The option CPUCOUNT= has no value."}}, {"TOVARIN", 0, {}}}},
      {"procedure_not_available_in_the_json_file", "proc other;\nrun;\n" + fit, {}, 2,
       {"ERROR: line 1: The procedure OTHER is not available.",
        "NOTE: PROC OTHER (step 1, line 1) ended with status 2000.",
        "NOTE: PROC TOVARIN (step 2, line 3) ended with status 0."},
       {},
       {},
       {{"OTHER", 2000, {"line 1: The procedure OTHER is not available."}}, {"TOVARIN", 0, {}}}},
      {"options_statement_threads_forms", "options threads=1 nothreads threads=0 nothreads=0;\n" + fit, {}, 0,
       {"NOTE: PROC TOVARIN (step 1, line 2) ended with status 0."}, {}, {}, {}},
      {"option_nothreads_alone", fit, {"--option", "NOTHREADS"}, 0,
       {"NOTE: PROC TOVARIN (step 1, line 1) ended with status 0."}, {}, {}, {}},
      {"option_threads_one", fit, {"--option", "THREADS=1"}, 0,
       {"NOTE: PROC TOVARIN (step 1, line 1) ended with status 0."}, {}, {}, {}},
      {"option_threads_zero", fit, {"--option", "threads=0"}, 0,
       {"NOTE: PROC TOVARIN (step 1, line 1) ended with status 0."}, {}, {}, {}},
      {"option_threads_other_value", fit, {"--option", "THREADS=2"}, 64,
       {"ERROR: The value '2' is not valid for THREADS= (1 or 0, or THREADS alone)."}, {}, {}, {}},
      {"option_cpucount_alone", fit, {"--option", "CPUCOUNT"}, 64,
       {"ERROR: The value '' is not valid for CPUCOUNT= (1 to 1024 or ACTUAL)."}, {}, {}, {}},

      // ---- A statement that is read either does its work or says why not.
      {"test_without_effects", kOrthodont + "  test;\nrun;\n", {}, 1,
       {"WARNING: line 5: The TEST statement names no effect, so it tests nothing: name the fixed effects to test (test "
        "age Sex;).",
        "NOTE: PROC TOVARIN (step 1, line 1) ended with status 4."}, {}, {}, {}},
      {"lsmeans_without_effects", kOrthodont + "  lsmeans / diff;\nrun;\n", {}, 1,
       {"WARNING: line 5: The LSMEANS statement names no effect, so it computes nothing: name the CLASS effects whose "
        "least-squares means you want (lsmeans Sex;).",
        "NOTE: PROC TOVARIN (step 1, line 1) ended with status 4."}, {}, {}, {}},
  };
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("qor_from_r_" + std::to_string(getpid()));
  fs::create_directories(folder / "data");
  const fs::path source(QOR_SOURCE_DIR);
  // The runner is given one data directory, so the files from both source folders are gathered in
  // it. copy_file throws when a source is absent, which ends the test before a case could fail for
  // a misleading reason.
  for (const char* name : {"orthodont_na", "ham"}) {
    fs::copy_file(source / "tests/peers/data" / (std::string(name) + ".csv"), folder / "data" / (std::string(name) + ".csv"));
  }
  for (const char* name : {"regions", "long_names", "row_names", "odd_name", "padded"}) {
    fs::copy_file(source / "tests/statements/fixtures/r_written" / (std::string(name) + ".csv"),
                  folder / "data" / (std::string(name) + ".csv"));
  }
  for (const FromRCase& c : cases) {
    // Adds the case name to failures in this pass of the loop, since the cases share one test.
    SCOPED_TRACE(c.name);
    const fs::path program = folder / "prog.qor";
    const fs::path json = folder / "out.json";
    // Otherwise a run that writes no JSON could pass on the file of the case before it. Removing a
    // file that does not exist is no error.
    fs::remove(json);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the runner reads it.
    std::ofstream(program) << c.program;
    std::string command = std::string(QOR_RUNNER_PATH) + " run " + program.string() + " --data " + (folder / "data").string();
    for (const std::string& a : c.arguments) command += " " + a;
    if (!c.json.empty()) command += " --json " + json.string();
    // The order of the redirections matters: standard error goes to the captured output first,
    // then standard output is thrown away. The other way round both would be lost.
    const CapturedCommand errors = capture_command(command + " 2>&1 >/dev/null");
    // A second run of the same program, this time for the listing. The exit status is checked on
    // the first run, and a JSON file is read after both.
    const CapturedCommand listing = capture_command(command + " 2>/dev/null");
    EXPECT_EQ(errors.status, c.exit_status) << errors.output;
    const std::vector<std::string> error_lines = lines_of(errors.output);
    for (const std::string& expected : c.messages) {
      EXPECT_NE(std::find(error_lines.begin(), error_lines.end(), expected), error_lines.end())
          << expected << "\n" << errors.output;
    }
    for (const std::string& start : c.absent) {
      // rfind with position 0 tests the start of the line alone: 0 means that the line begins with
      // the text.
      for (const std::string& line : error_lines) EXPECT_NE(line.rfind(start, 0), 0u) << line;
    }
    const std::vector<std::string> listing_lines = lines_of(listing.output);
    for (const std::string& expected : c.listing) {
      EXPECT_NE(std::find(listing_lines.begin(), listing_lines.end(), expected), listing_lines.end())
          << expected << "\n" << listing.output;
    }
    // The checks below need a file that was asked for with --json.
    if (c.json.empty()) continue;
    // With the last argument false, bad or empty text gives a discarded value instead of an
    // exception, so one broken file does not end the remaining cases.
    const nlohmann::json document = nlohmann::json::parse(read_file(json), nullptr, false);
    // A document that is not an object, or has no "steps", counts as an empty array and fails the
    // size check below. The reference keeps the temporary array alive to the end of this pass.
    const auto& steps = document.is_object() ? document.value("steps", nlohmann::json::array()) : nlohmann::json::array();
    EXPECT_EQ(steps.size(), c.json.size()) << document.dump(1);
    // EXPECT records the failure but goes on, so the case is left here before the loop could index
    // past the shorter list.
    if (steps.size() != c.json.size()) continue;
    for (std::size_t i = 0; i < c.json.size(); ++i) {
      // at() throws when a key is absent, so an entry without a procedure, status or log fails the
      // test.
      EXPECT_EQ(steps[i].at("procedure"), c.json[i].procedure);
      EXPECT_EQ(steps[i].at("status"), c.json[i].status);
      std::vector<std::string> log;
      for (const auto& entry : steps[i].at("log")) log.push_back(entry.at("text").get<std::string>());
      for (const std::string& expected : c.json[i].log) {
        EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << expected << "\n" << steps[i].dump(1);
      }
    }
  }
  // Failed EXPECT checks do not leave the function, so the folder is removed after failing cases
  // too.
  fs::remove_all(folder);
}

}  // namespace
