// Hostile programs, data files, names, output paths and options given to the runner, one case
// each: the exit status, the message that says why, every input left as it was, nothing written
// outside the output folder (no temporary or utility file left behind), and a log in which
// every line is a NOTE, WARNING or ERROR line of the runner's own (no input forges one).
// Exhausted memory has tables of its own: every host allocation failed in turn
// (allocation_sweep_test.cpp) and a ladder of address-space limits (memory_limit_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "runner_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using robustness_test::RunnerCall;
using robustness_test::RunnerRun;

// Six observations with no missing value: three blocks, each seen once at dose 1 and once at dose
// 2. The count matters beyond this table, because the replacement tests write an output data set
// from these rows and look for "6 observations" when it is read back.
const std::string kGrowth = "block,dose,height\n1,1,10.2\n1,2,11.9\n2,1,9.8\n2,2,12.4\n3,1,10.5\n3,2,12.1\n";
const std::string kFit = "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\nrun;\n";

using Files = std::vector<std::pair<std::string, std::string>>;

// One hostile input. The case folder holds in/ (the program in/p.qor and the data files),
// out/ (the only place outputs may appear), tmp/ (the run's TMPDIR) and is the working folder.
struct HostileCase {
  // Serves both as the name of the case folder and as the suffix of the generated test name, so it
  // must be unique in the table and made of letters, digits and underscores only, as GoogleTest
  // requires.
  const char* name;
  // Held as a std::string because some programs contain NUL bytes. Such literals need the s
  // suffix: without it the text would end at the first NUL and the case would test a shorter,
  // ordinary program.
  std::string program;              // text of in/p.qor
  // Written in list order after the program file. The test itself creates only in/, out/ and tmp/,
  // so a path such as lib2/keep.txt or out/p.csv/old relies on write_file to make the folders
  // above it.
  Files files;                      // other files (paths relative to the case folder)
  std::vector<std::string> options; // after "run in/p.qor"; "--data in" unless one is given
  // Zero or more is compared exactly. A negative number with no signal accepts 0, 1 or 2, for
  // inputs whose outcome may fairly differ as long as the run ends in an orderly way (-2 in the
  // table). The signal cases put -1 here, which is not looked at.
  int exit_status;
  // Searched for as a plain substring, so an empty text matches whatever the log holds, as in the
  // empty_program case. A text with a newline in it also demands that the two messages follow each
  // other directly.
  std::string message;              // text standard error must hold
  // Names relative to out/. The list is both a permission and a demand: a new or changed file in
  // out/ that is not listed fails the case, and so does a listed one that is empty or still holds
  // "old".
  std::vector<std::string> outputs = {};  // files of out/ the run may write (JSON, HTML)
  // Runs after the files are written, since a hard link needs an existing target, and before the
  // first snapshot, so that whatever it makes counts as input and not as something the run left
  // behind.
  std::function<void(const std::string& folder)> prepare = nullptr;  // links and the like
  std::string stdout_path = "";     // where the listing goes ("": captured)
  Files environment = {};           // test hooks (QOR_TEST_SIGNAL_AT)
  // Non-zero takes precedence over exit_status: the test then compares only the signal that ended
  // the process.
  int signal = 0;                   // the signal the run ends by (then no exit status)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileCase. Without it a failing case would be described by a dump of the struct's raw bytes
// instead of its name.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Reserves the final size first, so that building a megabyte from one-letter pieces does not
// reallocate on the way. Zero times gives an empty text.
std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Pastes the name in as it stands, so a caller can pass a library prefix or a path ("lib2.growth",
// "../in/growth") and let the runner judge it. Unlike kFit it has no RANDOM statement.
std::string fit_of(const std::string& data) {
  return "proc tovarin data=" + data + ";\n  class block;\n  model height = dose;\nrun;\n";
}

Files growth() { return {{"in/growth.csv", kGrowth}}; }

// Responses within the range a value may have whose squares add up past the largest double,
// two per level of g (and of t), and the error every mixed-model road ends with on them.
const std::string kOverflowingPairs =
    "g,t,x,y\na,1,1,1.34e154\na,2,2,-1.34e154\nb,1,3,1.2e154\nb,2,4,2\nc,1,5,1\nc,2,6,1.1e153\n";
// Shared by the five cases that fit kOverflowingPairs, so that each way of fitting is held to the
// same wording. The arithmetic: 1.34e154 squared is about 1.7956e308, just below the largest
// double of about 1.7977e308, so each value passes the check made on reading. The squares of the
// first two rows alone add up to about 3.59e308, which no double can hold.
const std::string kResponseOverflow =
    "ERROR: The sum of squares of the response about its mean is too large to be represented (it overflowed), so no "
    "likelihood can be computed: the response's values are too large in size; rescale the response, for example to "
    "other units.";

// A fit whose OUTPUT data set p goes to the data folder out/.
const std::string kFitWithOutput =
    "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\n  output out=p pred;\nrun;\n";
// The input sits in out/ because these runs use "--data out": the OUTPUT data set goes to the data
// folder, and out/ is the one place where a new file is tolerated. The input is still guarded
// there, since a changed out/growth.csv is not in the list of outputs and fails the case.
Files growth_in_out() { return {{"out/growth.csv", kGrowth}}; }

// Makes `path` a pipe that a process of its own (orphaned, so nobody waits for it) fills with
// program text without end, until the reader closes it or a minute has passed.
void write_without_end(const std::string& path) {
  // The pipe is made before any process is started, so its path exists by the time the runner
  // opens it. mkfifo fails if the path is taken, so the caller has to remove the old file first. A
  // failed ASSERT here returns from this helper only; the test that called it goes on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Built before the fork, so the child only opens and writes and allocates no memory. Each block
  // is 8192 times 5 bytes, that is 40960 bytes, and ends at a line end, so the stream stays
  // readable program text however often it is repeated.
  const std::string text = repeated("run;\n", 8192);
  // Two forks detach the writer: the first child starts the second and exits at once, which leaves
  // the writer without a parent in this program. The test can then go on to start the runner while
  // the pipe is being filled.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process between the two ends here, by _exit, so that it does not run the test program's
    // exit handlers or flush its buffered output a second time.
    if (::fork() != 0) ::_exit(0);
    ::alarm(60);
    // Opening a pipe for writing blocks until somebody opens it for reading. The alarm is set
    // beforehand for that reason: if the runner never opens the pipe, SIGALRM ends this process
    // instead of leaving it blocked for good.
    const int fd = ::open(path.c_str(), O_WRONLY);
    // Once the reader has closed the pipe, the next write either ends the process by SIGPIPE or,
    // where that signal is ignored, returns -1 and ends the loop. Both are the intended way out.
    while (fd >= 0 && ::write(fd, text.data(), text.size()) > 0) {
    }
    ::_exit(0);
  }
  // Collects the short-lived first child so that it does not stay as a zombie. The wait is brief
  // because that child exits right after its own fork; the writer itself is not waited for.
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Every case. Exit statuses: 0 all steps fine, 1 worst status 1-999, 2 worst status 1000 or
// more (or a failed write), 64 usage, 66 the program file unusable.
std::vector<HostileCase> hostile_cases() {
  // 1048576 letters. The cases that use it expect the name to be echoed as its first 256
  // characters and "...", and the limit on the size of the log in the test body would catch an
  // uncut echo as well.
  const std::string megabyte_name = repeated("h", 1 << 20);
  return {
      // ---- Outputs that would destroy an input: refused before anything runs.
      {"json_over_the_input_csv", kFit, growth(), {"--json", "in/growth.csv"}, 64,
       "ERROR: The --json file in/growth.csv is the input data set file"},
      {"json_over_the_input_by_another_spelling", kFit, growth(), {"--json", "in/../in/./growth.csv"}, 64,
       "is the input data set file"},
      {"json_over_the_side_file", kFit,
       {{"in/growth.csv", kGrowth}, {"in/growth.schema.json", "{\"variables\": {}}"}},
       {"--json", "in/growth.schema.json"}, 64, "is the input data set file"},
      {"json_over_a_data_set_in_upper_case", fit_of("GROWTH"), {{"in/GROWTH.CSV", kGrowth}}, {"--json", "in/GROWTH.CSV"},
       64, "is the input data set file"},
      {"json_over_a_data_set_of_a_library", fit_of("lib2.growth"), {{"lib2/growth.csv", kGrowth}},
       {"--lib", "lib2=lib2", "--json", "lib2/growth.csv"}, 64, "is the input data set file"},
      {"html_over_the_program", kFit, growth(), {"--html", "in/p.qor"}, 64,
       "ERROR: The --html file in/p.qor is the program file; nothing was run."},
      {"json_and_html_the_same_new_file", kFit, growth(), {"--json", "out/r.txt", "--html", "out/../out/r.txt"}, 64,
       "ERROR: The --json file out/r.txt is also the --html file; nothing was run."},
      {"json_a_link_to_the_input", kFit, growth(), {"--json", "out/link.json"}, 64, "is the input data set file",
       {}, [](const std::string& folder) { fs::create_symlink("../in/growth.csv", folder + "/out/link.json"); }},
      {"json_a_hard_link_to_the_input", kFit, growth(), {"--json", "out/hard.json"}, 64, "is the input data set file",
       {}, [](const std::string& folder) { fs::create_hard_link(folder + "/in/growth.csv", folder + "/out/hard.json"); }},
      {"json_a_hard_link_to_the_program", kFit, growth(), {"--html", "out/hard.html"}, 64, "is the program file", {},
       [](const std::string& folder) { fs::create_hard_link(folder + "/in/p.qor", folder + "/out/hard.html"); }},
      {"json_over_the_input_of_a_failing_program", "proc tovarin data=growth;\n  model nothere = dose;\nrun;\n",
       growth(), {"--json", "in/growth.csv"}, 64, "nothing was run"},

      // A report named as a side file in a data folder would be read with its data set.
      {"json_named_as_the_side_file_of_a_data_set_without_one", kFit, growth(), {"--json", "in/growth.schema.json"},
       64,
       "ERROR: The --json file in/growth.schema.json has the name of a side file (.schema.json) in the data folder "
       "in, where a data set would read it: choose another name; nothing was run."},
      {"html_named_as_a_side_file_in_a_library_folder", kFit, {{"in/growth.csv", kGrowth}, {"lib2/keep.txt", "x"}},
       {"--lib", "lib2=lib2", "--html", "lib2/New.Schema.JSON"}, 64,
       "has the name of a side file (.schema.json) in the data folder lib2"},

      // ---- Outputs that cannot be written: refused before anything runs, or the run fails
      // and says why; nothing half written.
      {"json_in_a_missing_folder", kFit, growth(), {"--json", "out/none/r.json"}, 64,
       "ERROR: The --json file out/none/r.json cannot be written: its folder out/none does not exist; nothing was "
       "run."},
      {"json_in_a_missing_folder_beside_an_output_data_set", kFitWithOutput, growth_in_out(),
       {"--data", "out", "--json", "out/none/r.json"}, 64, "its folder out/none does not exist; nothing was run."},
      {"json_is_a_folder", kFit, growth(), {"--json", "out"}, 64,
       "ERROR: The --json file out cannot be written: it is a folder; nothing was run."},
      // The output data sets of every step are checked before the first step runs: a later
      // step's output that cannot be written does not leave the earlier steps run and written.
      {"output_data_set_in_an_unassigned_library",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\n  output out=nolib.p pred;\nrun;\n",
       growth(), {}, 64, "ERROR: OUTPUT statement, line 5: The library NOLIB is not assigned; nothing was run."},
      {"second_step_output_in_an_unassigned_library", kFitWithOutput +
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  output out=nolib.q pred;\nrun;\n",
       growth_in_out(), {"--data", "out", "--json", "out/r.json"}, 64,
       "ERROR: OUTPUT statement, line 10: The library NOLIB is not assigned; nothing was run."},
      {"second_step_blup_data_set_in_an_unassigned_library", kFitWithOutput +
       "proc tovarin data=growth blup(method=iod)=lib9.b;\n  class block;\n  model height = dose;\n  random block;\n"
       "run;\n", growth_in_out(), {"--data", "out"}, 64,
       "ERROR: TOVARIN statement, line 7: The library LIB9 is not assigned; nothing was run."},
      {"second_step_output_with_a_name_that_is_not_valid", kFitWithOutput +
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  output data='my p'n pred;\nrun;\n",
       growth_in_out(), {"--data", "out"}, 64,
       "ERROR: OUTPUT statement, line 10: The data set name \"my p\" is not valid: use a letter or underscore, then letters, "
       "digits or underscores, at most 32 characters; nothing was run."},
      {"blup_and_output_name_one_data_set",
       "proc tovarin data=growth blup(method=direct)=Q;\n  class block;\n  model height = dose;\n  random block;\n"
       "  output out=q pred;\nrun;\n",
       growth_in_out(), {"--data", "out"}, 2,
       "The output data set q is named by both BLUP= and the OUTPUT statement, and one would replace the other: give "
       "each its own data set."},
      // Each clash has its own message, given while the statements are read: nothing is fitted.
      {"two_output_statements_name_one_data_set",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\n"
       "  output out=q pred;\n  output out=Q resid;\nrun;\n",
       growth_in_out(), {"--data", "out"}, 2,
       "ERROR: line 6: The output data set Q is named by two OUTPUT statements: a step writes one OUTPUT data set; "
       "give one OUTPUT statement."},
      {"output_over_the_parmsdata_data_set",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\n"
       "  parms / parmsdata=pd;\n  output out=pd pred;\nrun;\n",
       {{"out/growth.csv", kGrowth}, {"out/pd.csv", "Estimate\n0.5\n0.05\n"}}, {"--data", "out"}, 2,
       "ERROR: The PARMSDATA= data set cannot be a data set that this step writes (OUTPUT or BLUP=): the step would "
       "replace the parameter values it reads. Give the output data set another name.\nNOTE: PROC TOVARIN (step 1, "
       "line 1) ended with status 3000."},
      {"output_before_parms_over_the_parmsdata_data_set",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\n"
       "  output out=work.PD pred;\n  parms / parmsdata=pd;\nrun;\n",
       {{"out/growth.csv", kGrowth}, {"out/pd.csv", "Estimate\n0.5\n0.05\n"}}, {"--data", "out"}, 2,
       "The PARMSDATA= data set cannot be a data set that this step writes (OUTPUT or BLUP=)"},
      {"blup_over_the_parmsdata_data_set",
       "proc tovarin data=growth blup(method=direct)=pd;\n  class block;\n  model height = dose;\n  random block;\n"
       "  parms / parmsdata=pd;\nrun;\n",
       {{"out/growth.csv", kGrowth}, {"out/pd.csv", "Estimate\n0.5\n0.05\n"}}, {"--data", "out"}, 2,
       "The PARMSDATA= data set cannot be a data set that this step writes (OUTPUT or BLUP=)"},
      {"json_to_a_full_device", kFit, growth(), {"--json", "/dev/full"}, 2,
       "ERROR: The output file /dev/full cannot be written: No space left on device."},
      {"listing_to_a_full_device", kFit, growth(), {}, 2,
       "ERROR: The listing could not be written to standard output: No space left on device.", {}, nullptr,
       "/dev/full"},
      {"output_data_set_over_a_folder",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  output out=p pred;\nrun;\n",
       {{"out/growth.csv", kGrowth}, {"out/p.csv/old", "old"}, {"out/p.schema.json", "old"}}, {"--data", "out"}, 2,
       "ERROR: OUTPUT statement, line 4: The output data set p cannot be created (Is a directory).\nNOTE: PROC TOVARIN "
       "(step 1, line 1) ended with status 2000."},
      {"output_data_set_over_the_json_file",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  output out=p pred;\nrun;\n",
       {{"out/growth.csv", kGrowth}}, {"--data", "out", "--json", "out/p.csv"}, 64,
       "ERROR: OUTPUT statement, line 4: The output data set p cannot be written: its file out/p.csv is also the --json "
       "file of the run; choose another name for one of them; nothing was run."},
      {"second_step_output_over_the_json_file", kFitWithOutput +
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  output out=q pred;\nrun;\n",
       {{"out/growth.csv", kGrowth}}, {"--data", "out", "--json", "out/q.csv"}, 64,
       "ERROR: OUTPUT statement, line 10: The output data set q cannot be written: its file out/q.csv is also the "
       "--json file of the run; choose another name for one of them; nothing was run."},
      {"output_data_set_side_file_over_the_html_file",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  output out=P pred;\nrun;\n",
       {{"out/growth.csv", kGrowth}}, {"--data", "out", "--html", "out/p.SCHEMA.json"}, 64,
       "ERROR: The --html file out/p.SCHEMA.json has the name of a side file (.schema.json) in the data folder out"},
      // ---- Signals: the run ends by the signal with its temporary and utility files removed
      // and no output data set half written.
      {"sigterm_while_utility_files_are_held", kFitWithOutput, growth_in_out(), {"--data", "out"}, -1,
       "ERROR: The run was stopped by SIGTERM: its temporary and utility files were removed", {}, nullptr, "",
       {{"QOR_TEST_SIGNAL_AT", "utility-file:TERM"}}, SIGTERM},
      {"sigint_while_utility_files_are_held", kFitWithOutput, growth_in_out(), {"--data", "out", "--json", "out/r.json"},
       -1, "ERROR: The run was stopped by SIGINT", {}, nullptr, "", {{"QOR_TEST_SIGNAL_AT", "utility-file:INT"}},
       SIGINT},
      {"sighup_while_utility_files_are_held", kFitWithOutput, growth_in_out(), {"--data", "out"}, -1,
       "ERROR: The run was stopped by SIGHUP", {}, nullptr, "", {{"QOR_TEST_SIGNAL_AT", "utility-file:HUP"}}, SIGHUP},
      {"sigterm_between_the_renames_of_an_output", kFitWithOutput, growth_in_out(), {"--data", "out"}, -1,
       "ERROR: The run was stopped by SIGTERM", {"p.csv", "p.schema.json"}, nullptr, "",
       {{"QOR_TEST_SIGNAL_AT", "between-renames:TERM"}}, SIGTERM},
      {"json_and_html_replace_old_outputs", kFit, {{"in/growth.csv", kGrowth}, {"out/r.json", "old"}, {"out/r.html", "old"}},
       {"--json", "out/r.json", "--html", "out/r.html"}, 0, "ended with status 0", {"r.json", "r.html"}},

      // ---- Program text.
      {"nul_byte_in_a_statement", "proc tovarin data=growth;\n  class block;\n  model height\0 = dose;\nrun;\n"s,
       growth(), {}, 66, "ERROR: Line 3 of the program file in/p.qor holds a NUL byte; a program is text."},
      {"nul_byte_in_a_comment", "/* a comment \0 */\n"s + kFit, growth(), {}, 66, "Line 1 of the program file"},
      {"newline_in_a_quoted_name", "options validvarname=any;\nproc tovarin data=growth;\n  class block;\n"
                                   "  model 'hei\nERROR: forged'n = dose;\nrun;\n",
       growth(), {}, 2, "Variable hei\\nERROR: forged is not in the input data set."},
      {"escape_sequence_in_a_quoted_name", "options validvarname=any;\nproc tovarin data=growth;\n  class block;\n"
                                           "  model 'a\x1b[2Jb'n = dose;\nrun;\n",
       growth(), {}, 2, "Variable a\\x1B[2Jb is not in the input data set."},
      {"megabyte_name", "proc tovarin data=growth;\n  class block;\n  model " + megabyte_name + " = dose;\nrun;\n",
       growth(), {}, 2, "Variable " + repeated("h", 256) + "... is not in the input data set."},
      {"megabyte_procedure_name", "proc " + megabyte_name + ";\nrun;\n", {}, {}, 2,
       "The procedure " + repeated("H", 256) + "... is not available."},
      {"megabyte_statement_outside_a_step", megabyte_name + ";\n", {}, {}, 2,
       "The statement " + repeated("H", 256) + "... is not valid outside a procedure step."},
      {"unclosed_comment", "/* never closed\nproc tovarin data=growth; run;\n", growth(), {}, 2,
       "ERROR: line 1: The comment that starts here is not closed."},
      {"unclosed_quote", "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  estimate 'x\nrun;\n",
       growth(), {}, 2, "is not closed"},
      {"statement_outside_a_step", "model height = dose;\n", {}, {}, 2,
       "ERROR: line 1: The statement MODEL is not valid outside a procedure step."},
      {"empty_program", "", {}, {}, 0, ""},
      {"unknown_procedure", "proc other; run;\n", {}, {}, 2, "The procedure OTHER is not available."},
      {"options_value_out_of_range", "options cpucount=0;\n" + kFit, growth(), {}, 2,
       "The value '0' is not valid for CPUCOUNT="},
      {"options_megabyte_value", "options cpucount=" + repeated("9", 1 << 20) + ";\n" + kFit, growth(), {}, 2,
       "The value '" + repeated("9", 256) + "...' is not valid for CPUCOUNT="},
      {"options_value_with_a_control_character", "options validvarname='x\x07y';\n" + kFit, growth(), {}, 2,
       "The value 'x\\x07y' is not valid for VALIDVARNAME="},
      {"binary_bytes_in_the_program", "proc tovarin data=growth;\n  class \xff\xfe\x80;\n  model height = dose;\nrun;\n",
       growth(), {}, 2, "ERROR:"},
      {"ten_thousand_parentheses", "proc tovarin data=growth;\n  class block;\n  model height = " +
                                       repeated("(", 10000) + "dose" + repeated(")", 10000) + ";\nrun;\n",
       growth(), {}, 2, "ERROR:"},
      {"twenty_thousand_repeats_of_an_effect", "proc tovarin data=growth;\n  class block;\n  model height = " +
                                                   repeated("dose ", 20000) + ";\nrun;\n",
       growth(), {}, 0, "ended with status 0"},
      {"star_ending_the_last_statement", "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block*;\nrun;\n",
       growth(), {}, 2, "Syntax error in the RANDOM statement at \";\""},
      {"unknown_statement_in_a_step", "proc tovarin data=growth;\n  frobnicate x;\n  model height = dose;\nrun;\n",
       growth(), {}, 2, "ERROR:"},

      // ---- Data sets and side files.
      {"nul_byte_in_a_csv_value", kFit, {{"in/growth.csv", "block,dose,height\n1,1,10.2\n1,2,11\0009\n2,1,9.8\n"s}}, {}, 2,
       "Line 3 of data set growth holds a NUL byte; a data set is text."},
      {"nul_byte_in_a_quoted_csv_value", kFit,
       {{"in/growth.csv", "block,dose,height\n\"1\0x\",1,10.2\n1,2,11.9\n"s}}, {}, 2,
       "Line 2 of data set growth holds a NUL byte"},
      {"nul_byte_in_the_csv_header", kFit, {{"in/growth.csv", "block,do\0se,height\n1,1,10.2\n"s}}, {}, 2,
       "Line 1 of data set growth holds a NUL byte"},
      {"nul_byte_in_a_quoted_value_on_its_second_line", kFit,
       {{"in/growth.csv", "block,dose,height\n\"1\nx\0\",1,10.2\n1,2,11.9\n"s}}, {}, 2,
       "Line 3 of data set growth holds a NUL byte"},
      {"header_only", kFit, {{"in/growth.csv", "block,dose,height\n"}}, {}, 2,
       "NOTE: No usable observations: the BY group is not fitted.\nNOTE: PROC TOVARIN (step 1, line 1) ended with status 1008."},
      {"empty_data_file", kFit, {{"in/growth.csv", ""}}, {}, 2, "has no header line"},
      // A step that fits no BY group fails, whatever the cause; a group skipped among fitted
      // ones keeps its note.
      {"all_responses_missing", kFit, {{"in/growth.csv", "block,dose,height\n1,1,.\n1,2,.\n2,1,NA\n2,2,\n"}}, {}, 2,
       "NOTE: No usable observations: the BY group is not fitted.\nNOTE: PROC TOVARIN (step 1, line 1) ended with status 1008."},
      {"all_weights_zero", "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  weight w;\nrun;\n",
       {{"in/growth.csv", "block,dose,height,w\n1,1,10.2,0\n1,2,11.9,0\n2,1,9.8,-1\n2,2,12.4,0\n"}}, {}, 2,
       "NOTE: No usable observations: the BY group is not fitted.\nNOTE: PROC TOVARIN (step 1, line 1) ended with status 1008."},
      {"one_usable_observation", kFit, {{"in/growth.csv", "block,dose,height\n1,1,10.2\n1,2,.\n2,1,.\n"}}, {}, 2,
       "NOTE: Only one usable observation: the BY group is not fitted.\nNOTE: PROC TOVARIN (step 1, line 1) ended with status 1008."},
      {"all_covariates_missing", kFit, {{"in/growth.csv", "block,dose,height\n1,.,10.2\n1,.,11.9\n2,.,9.8\n"}}, {}, 2,
       "NOTE: No usable observations: every value of the continuous variable dose is missing, so the BY group is not "
       "fitted. Give the variable values, or take it out of the model.\nNOTE: PROC TOVARIN (step 1, line 1) ended with "
       "status 1008."},
      {"no_by_group_with_usable_observations",
       "proc tovarin data=growth;\n  by g;\n  class block;\n  model height = dose;\nrun;\n",
       {{"in/growth.csv", "g,block,dose,height\n1,1,1,.\n1,1,2,.\n2,1,1,10.2\n2,1,2,.\n"}}, {}, 2,
       "NOTE: Only one usable observation: the BY group is not fitted.\nNOTE: PROC TOVARIN (step 1, line 1) ended with status 1008."},
      {"by_group_without_usable_observations",
       "proc tovarin data=growth;\n  by g;\n  class block;\n  model height = dose;\nrun;\n",
       {{"in/growth.csv", "g,block,dose,height\n1,1,1,.\n1,1,2,.\n2,1,1,10.2\n2,1,2,11.9\n2,2,1,9.8\n2,2,2,12.4\n"}}, {}, 0,
       "NOTE: No usable observations: the BY group is not fitted."},
      {"ragged_rows", kFit, {{"in/growth.csv", "block,dose,height\n1,1,10.2\n1,2\n"}}, {}, 2,
       "Line 3 of data set growth has 2 fields; the header has 3."},
      {"unclosed_quote_in_the_data", kFit, {{"in/growth.csv", "block,dose,height\n\"1,1,10.2\n1,2,11.9\n"}}, {}, 2,
       "A quoted field that starts on line 2 of data set growth is not closed."},
      {"duplicate_header_names", kFit, {{"in/growth.csv", "block,dose,Dose\n1,1,10.2\n"}}, {}, 2,
       "appears more than once in data set growth"},
      {"header_name_with_a_newline", kFit, {{"in/growth.csv", "block,dose,\"hei\nERROR: x\"\n1,1,10.2\n"}}, {}, 2,
       "NOTE: The variable name \"hei\\nERROR: x\" in column 3 of data set growth is read as hei_ERROR__x: a variable "
       "name is a letter or underscore, then letters, digits or underscores, at most 32 characters."},
      {"megabyte_header_name", kFit, {{"in/growth.csv", "block,dose," + megabyte_name + "\n1,1,10.2\n"}}, {}, 2,
       "The variable name \"" + repeated("h", 256) + "...\" in column 3"},
      {"character_response", kFit, {{"in/growth.csv", "block,dose,height\n1,1,tall\n1,2,11.9\n"}}, {}, 2,
       "ERROR: The response variable height must be numeric, but line 2 of the data set holds \"tall\", which is not a "
       "number: correct the value, or write a missing value as an empty field, . or NA."},
      {"crlf_and_byte_order_mark", kFit,
       {{"in/growth.csv", "\xEF\xBB\xBF" "block,dose,height\r\n1,1,10.2\r\n1,2,11.9\r\n2,1,9.8\r\n2,2,12.4\r\n3,1,10.5\r\n3,2,12.1\r\n"}},
       {}, 0, "ended with status 0"},
      {"huge_and_odd_numbers", kFit,
       {{"in/growth.csv", "block,dose,height\n1,1e308,10.2\n1,-1e308,11.9\n2,1,1e-320\n2,2,12.4\n3,1,10.5\n3,2,12.1\n"}},
       {}, 2, "The value 1e308 of variable dose on line 2 of data set growth is not finite or too large"},
      // ---- Numbers a fit cannot hold: refused where the data set is read, with their line.
      {"inf_in_the_response_of_a_random_effect_model", "proc tovarin data=d;\n  class g;\n  model y = ;\n  random g;\nrun;\n",
       {{"in/d.csv", "g,y\n1,1\n1,2\n2,3\n2,inf\n3,5\n3,4\n"}}, {}, 2,
       "line 1: The value inf of variable y on line 5 of data set d is not finite or too large (a number may be at most "
       "1.34E154 in size, so that its square is finite): make it a missing value or rescale the variable."},
      {"inf_in_the_response_without_a_random_effect", "proc tovarin data=d;\n  class g;\n  model y = g;\nrun;\n",
       {{"in/d.csv", "g,y\n1,1\n1,2\n2,3\n2,inf\n3,5\n3,4\n"}}, {}, 2,
       "The value inf of variable y on line 5 of data set d is not finite or too large"},
      {"value_near_the_largest_double_in_the_response", "proc tovarin data=d;\n  class g;\n  model y = ;\n  random g;\nrun;\n",
       {{"in/d.csv", "g,y\n1,1\n1,2\n2,3\n2,1e307\n3,5\n3,4\n"}}, {}, 2,
       "The value 1e307 of variable y on line 5 of data set d is not finite or too large"},
      {"minus_inf_in_a_covariate", kFit,
       {{"in/growth.csv", "block,dose,height\n1,1,10.2\n1,-inf,11.9\n2,1,9.8\n2,2,12.4\n"}}, {}, 2,
       "The value -inf of variable dose on line 3 of data set growth is not finite or too large"},
      {"overflowing_number_in_a_covariate", kFit,
       {{"in/growth.csv", "block,dose,height\n1,1,10.2\n1,2,11.9\n2,-1e400,9.8\n2,2,12.4\n"}}, {}, 2,
       "The value -1e400 of variable dose on line 4 of data set growth is not finite or too large"},
      {"inf_in_a_variable_the_model_does_not_use", kFit,
       {{"in/growth.csv", "block,dose,height,other\n1,1,10.2,inf\n1,2,11.9,1\n2,1,9.8,2\n2,2,12.4,3\n"}}, {}, 2,
       "The value inf of variable other on line 2 of data set growth is not finite or too large"},
      {"large_and_tiny_numbers_that_are_usable", kFit,
       {{"in/growth.csv", "block,dose,height\n1,1e150,10.2\n1,-1e150,11.9\n2,1e-320,9.8\n2,2,1e-300\n3,1,10.5\n3,2,12.1\n"}},
       {}, -2, "ended with status"},
      {"missing_data_set", fit_of("nothere"), {}, {}, 2, "The data set nothere does not exist or cannot be read"},
      {"data_set_name_with_a_path", fit_of("../in/growth"), growth(), {}, 2, "ERROR:"},
      {"data_set_of_a_missing_library_folder", fit_of("lib9.growth"), {}, {"--lib", "lib9=nowhere"}, 2, "ERROR:"},
      {"side_file_not_json", kFit, {{"in/growth.csv", kGrowth}, {"in/growth.schema.json", "{\"variables\": [}"}}, {}, 2,
       "The description file of data set growth cannot be used"},
      {"side_file_with_an_escaped_nul", kFit,
       {{"in/growth.csv", kGrowth},
        {"in/growth.schema.json", "{\"variables\": {\n\"height\": {\"label\": \"a\\u0000b\"}}}"}},
       {}, 2, "cannot be used: a NUL byte on line 2."},
      {"side_file_with_a_raw_nul", kFit,
       {{"in/growth.csv", kGrowth}, {"in/growth.schema.json", "{\"variables\": {\"a\0\": {}}}"s}}, {}, 2,
       "cannot be used: a NUL byte on line 1."},
      {"side_file_declares_a_number", kFit,
       {{"in/growth.csv", "block,dose,height\n1,1,ten\n"},
        {"in/growth.schema.json", "{\"variables\": {\"height\": {\"type\": \"numeric\"}}}"}},
       {}, 2, "The value \"ten\" on line 2 of data set growth is not a number, but variable height is declared numeric."},

      // ---- Option values out of their range: refused before the data are read.
      {"class_truncate_at_the_largest_int", "proc tovarin data=growth;\n  class block / truncate=2147483647;\n"
                                            "  model height = dose;\nrun;\n",
       growth(), {}, 2,
       "ERROR: line 2: The value 2147483647 given for TRUNCATE= in the CLASS statement is out of range: it must be between -1 and "
       "32767.\nNOTE: PROC TOVARIN (step 1, line 1) ended with status 2000."},
      {"class_truncate_past_the_widest_value", "proc tovarin data=growth;\n  class block / truncate=32768;\n"
                                               "  model height = dose;\nrun;\n",
       growth(), {}, 2, "The value 32768 given for TRUNCATE= in the CLASS statement is out of range"},
      {"spline_of_65536_equal_knots", "proc tovarin data=growth;\n  effect s = spline(dose / knotmethod=equal(65536));\n"
                                      "  model height = s;\nrun;\n",
       growth(), {}, 2,
       "The value 65536 given for KNOTMETHOD=EQUAL(n) or PERCENTILES(n) in the EFFECT statement is out of range: it must "
       "be between 0 and 1000."},
      {"spline_of_65536_percentiles", "proc tovarin data=growth;\n  effect s = spline(dose / knotmethod=percentiles(65536));\n"
                                      "  model height = s;\nrun;\n",
       growth(), {}, 2, "The value 65536 given for KNOTMETHOD=EQUAL(n) or PERCENTILES(n) in the EFFECT statement"},
      {"spline_of_degree_65536", "proc tovarin data=growth;\n  effect s = spline(dose / degree=65536);\n"
                                 "  model height = s;\nrun;\n",
       growth(), {}, 2, "The value 65536 given for DEGREE= in the EFFECT statement is out of range: it must be between 0 and 100."},
      {"blup_tolerance_zero", "proc tovarin data=growth blup(tol=0 maxiter=1000000000)=b;\n  class block;\n"
                                          "  model height = dose;\n  random block;\n  parms 1 1;\nrun;\n",
       growth(), {}, 2,
       "The value 0 given for BLUP(TOL=) in the TOVARIN statement is out of range: it must be finite and at least "
       "2.22044604925031E-16."},
      {"model_alpha_zero", "proc tovarin data=growth;\n  class block;\n  model height = dose / alpha=0;\nrun;\n", growth(), {},
       2, "The value 0 given for ALPHA= in the MODEL statement is out of range: it must be strictly between 0 and 1."},
      {"model_alpha_one", "proc tovarin data=growth;\n  class block;\n  model height = dose / alpha=1;\nrun;\n", growth(), {},
       2, "The value 1 given for ALPHA= in the MODEL statement is out of range"},
      {"model_ddf_negative", "proc tovarin data=growth;\n  class block;\n  model height = dose / ddf=-1;\nrun;\n", growth(), {},
       2, "The value -1 given for DDF= in the MODEL statement is out of range: it must be finite and at least 0, or a "
          "missing value."},
      {"lsmeans_alpha_zero", "proc tovarin data=growth;\n  class block;\n  model height = block;\n  lsmeans block / alpha=0;\nrun;\n",
       growth(), {}, 2, "The value 0 given for ALPHA= in the LSMEANS statement is out of range"},
      {"estimate_coefficients_at_the_largest_double",
       "proc tovarin data=growth;\n  class block;\n  model height = block;\n  estimate 'e' block 1e308 1e308 0;\nrun;\n",
       growth(), {}, 2,
       "The value 1E308 given for a coefficient in the ESTIMATE statement is out of range: it must be between "
       "-1.34078079299426E154 and 1.34078079299426E154."},
      {"json_with_an_empty_name", kFit, growth(), {"--json", ""}, 64, "ERROR: the option --json needs a path, not an empty text."},
      {"html_with_an_empty_name", kFit, growth(), {"--html", ""}, 64, "ERROR: the option --html needs a path, not an empty text."},

      // ---- Smaller ones.
      {"byte_order_mark_before_the_program", "\xEF\xBB\xBF" + kFit, growth(), {}, 0,
       "NOTE: PROC TOVARIN (step 1, line 1) ended with status 0."},
      {"responses_whose_squares_overflow", "proc tovarin data=d;\n  model y = ;\nrun;\n",
       {{"in/d.csv", "y\n1.34e154\n-1.34e154\n"}}, {}, 2,
       "ERROR: The residual sum of squares is too large to be represented (it overflowed): the response's values are too "
       "large in size; rescale the response, for example to other units."},
      // The same responses beside random effects: every road of the mixed model says so.
      {"responses_whose_squares_overflow_random", "proc tovarin data=d;\n  class g;\n  model y = x;\n  random g;\nrun;\n",
       {{"in/d.csv", kOverflowingPairs}}, {}, 2, kResponseOverflow},
      {"responses_whose_squares_overflow_subject",
       "proc tovarin data=d;\n  class g;\n  model y = x;\n  random int / subject=g;\nrun;\n",
       {{"in/d.csv", kOverflowingPairs}}, {}, 2, kResponseOverflow},
      {"responses_whose_squares_overflow_emreml",
       "proc tovarin data=d method=emreml;\n  class g;\n  model y = x;\n  random g;\nrun;\n",
       {{"in/d.csv", kOverflowingPairs}}, {}, 2, kResponseOverflow},
      {"responses_whose_squares_overflow_repeated",
       "proc tovarin data=d;\n  class g t;\n  model y = x;\n  repeated t / subject=g type=ar(1);\nrun;\n",
       {{"in/d.csv", kOverflowingPairs}}, {}, 2, kResponseOverflow},
      {"responses_whose_squares_overflow_held_parms",
       "proc tovarin data=d;\n  class g;\n  model y = x;\n  random g;\n  parms (1) (1) / hold=1,2;\nrun;\n",
       {{"in/d.csv", kOverflowingPairs}}, {}, 2, kResponseOverflow},
      {"estimate_and_contrast_whose_variance_overflows",
       "proc tovarin data=d;\n  class g;\n  model y = g;\n  estimate 'e' intercept 1.3e154 g 1.3e154 0;\n"
       "  contrast 'c' g 1.3e154 -1.3e154;\nrun;\n",
       {{"in/d.csv", "g,y\n1,1.3e154\n1,1.2e154\n2,1.1e154\n2,1.25e154\n"}}, {}, 2,
       "ERROR: The estimate of the ESTIMATE row e, or its variance, is too large to be represented (it overflowed), so its "
       "statistics are missing: give coefficients of a smaller size, or rescale the response.\nERROR: The estimate of the "
       "CONTRAST row c, or its variance, is too large to be represented"},

      // ---- Command line.
      {"unknown_option", kFit, growth(), {"--frobnicate"}, 64, "ERROR: unknown option '--frobnicate'."},
      {"option_with_a_control_character", kFit, growth(), {"--page-width", "1\n2"}, 64,
       "not '1\\n2'"},
      {"missing_program_file", "", {}, {"--data", "in"}, 66, "cannot be read", {}, [](const std::string& folder) {
         // The test writes in/p.qor for each case, even from an empty text, so a case about a
         // missing program has to delete it again here.
         fs::remove(folder + "/in/p.qor");
       }},
      {"program_file_is_dev_zero", "", {}, {}, 66,
       "ERROR: Line 1 of the program file in/p.qor holds a NUL byte; a program is text.", {},
       [](const std::string& folder) {
         // The empty program file has to go first, because create_symlink throws when the path
         // already exists.
         fs::remove(folder + "/in/p.qor");
         fs::create_symlink("/dev/zero", folder + "/in/p.qor");
       }},
      {"program_file_larger_than_the_limit", "", {}, {}, 66,
       "ERROR: The program file in/p.qor is larger than 64 MB, the most a program may hold.", {},
       [](const std::string& folder) {
         // One byte past the limit: 64 << 20 is 67108864, so the file holds 67108865 bytes. Spaces
         // are harmless program text, which leaves the size as the only ground for refusal. This
         // overwrites the empty file already there.
         robustness_test::write_file(folder + "/in/p.qor", std::string((std::size_t{64} << 20) + 1, ' '));
       }},
      {"program_file_is_a_pipe_without_end", "", {}, {}, 66,
       "ERROR: The program file in/p.qor is larger than 64 MB, the most a program may hold.", {},
       [](const std::string& folder) {
         // mkfifo needs a free path, so the empty program file is removed before the pipe takes
         // its name.
         fs::remove(folder + "/in/p.qor");
         // A pipe has no size to ask for beforehand, so the limit can be met only by counting what
         // has been read. With blocks of 40960 bytes it is passed during the 1639th block.
         write_without_end(folder + "/in/p.qor");
       }},
      // ---- Many statements or columns: read in time near-linear in their number (bench/ times them).
      {"twenty_thousand_estimate_statements",
       "proc tovarin data=growth;\n  class block;\n  model height = dose;\n" +
           repeated("  estimate 'e' intercept 1 dose 2;\n", 20000) + "run;\n",
       growth(), {}, 0, "ended with status 0"},
      {"twenty_thousand_class_statements", "proc tovarin data=growth;\n" + repeated("  class block;\n", 20000) +
                                               "  model height = dose;\nrun;\n",
       growth(), {}, 0, "ended with status 0"},
      {"twenty_thousand_columns", kFit, {{"in/growth.csv", [] {
         // The lambda is called on the spot, so the table holds the finished text. The three
         // variables that kFit needs come first, and the others only add width.
         std::string csv = "block,dose,height";
         // Adds v0 to v19999, which makes 20003 columns with the first three.
         for (int c = 0; c < 20000; ++c) csv += ",v" + std::to_string(c);
         csv += "\n";
         // Twelve rows, with block as r % 3 and dose as r % 2, give each of the six combinations
         // twice. Row 5, for example, has block 2, dose 1 and height 10 + 5 * 0.7, written as
         // 13.500000. The data can therefore be fitted, and the case can ask for status 0.
         for (int r = 0; r < 12; ++r) {
           csv += std::to_string(r % 3) + "," + std::to_string(r % 2) + "," + std::to_string(10 + r * 0.7);
           // Small whole numbers from 0 to 6 that shift by one from row to row. One value goes in
           // for each added header name; a row with fewer fields would be refused as ragged.
           for (int c = 0; c < 20000; ++c) csv += "," + std::to_string((r + c) % 7);
           csv += "\n";
         }
         return csv;
       }()}}, {}, 0, "ended with status 0"},
      {"program_file_is_a_folder", "", {}, {}, 66, "cannot be read", {}, [](const std::string& folder) {
         fs::remove(folder + "/in/p.qor");
         // A folder now stands under the program's name, so the path exists and yet cannot be read
         // as a file. The regular file had to be removed first, since a folder cannot be created
         // over it.
         fs::create_directories(folder + "/in/p.qor");
       }},
  };
}

// Has no state of its own: each case gets what it needs from its parameter and its own folder.
class HostileInput : public ::testing::TestWithParam<HostileCase> {};

// The case folder's entries apart from out/, which a run may change only by writing the
// outputs it was given.
std::map<std::string, std::string> outside_outputs(std::map<std::string, std::string> entries) {
  // The iterator moves on inside the body, because erasing an entry makes its iterator invalid and
  // erase returns the next one. The map is taken by value, so the caller's snapshot stays whole
  // and can be used again for the comparison inside out/.
  for (auto it = entries.begin(); it != entries.end();) {
    // rfind with position 0 tests for a prefix. The slash is part of that prefix, so an entry such
    // as "output" beside the folder is not taken for part of out/ and stays in the comparison.
    it = it->first == "out" || it->first.rfind("out/", 0) == 0 ? entries.erase(it) : std::next(it);
  }
  return entries;
}

// Builds the folder, takes a snapshot, runs the runner once, then checks in turn how it ended,
// what it said, the form of its log, and what differs between the two snapshots. The checks are
// EXPECTs, so one failing case reports all its differences together and still reaches the clean-up
// at the end.
TEST_P(HostileInput, FailsWithItsMessageAndChangesNothingElse) {
  const HostileCase& c = GetParam();
  const std::string folder = robustness_test::fresh_folder(c.name);
  // All three folders exist even when a case puts nothing in them: in/ is the default data folder,
  // out/ must be there for the reports, and tmp/ is where the run is told to keep its temporary
  // files.
  for (const char* sub : {"in", "out", "tmp"}) fs::create_directories(folder + "/" + sub);
  robustness_test::write_file(folder + "/in/p.qor", c.program);
  for (const auto& [path, bytes] : c.files) robustness_test::write_file(folder + "/" + path, bytes);
  // An empty std::function is false, so cases without extra preparation skip this.
  if (c.prepare) c.prepare(folder);
  // Taken last before the run, so that it covers the files as well as any links, pipes or removals
  // made by prepare.
  const auto before = robustness_test::snapshot(folder);

  RunnerCall call;
  call.folder = folder;
  call.arguments = {"run", "in/p.qor"};
  // The default data folder is added only when the case names none. With {"--json", "out"} the
  // command becomes "run in/p.qor --data in --json out"; with {"--data", "out"} it is "run
  // in/p.qor --data out". Adding it in both situations would give the option twice.
  bool has_data = false;
  for (const std::string& o : c.options) has_data = has_data || o == "--data";
  if (!has_data) call.arguments.insert(call.arguments.end(), {"--data", "in"});
  call.arguments.insert(call.arguments.end(), c.options.begin(), c.options.end());
  // Points the temporary files into the case folder, where the second snapshot can see them. With
  // the system's own folder a file left behind would go unnoticed.
  call.environment = {{"TMPDIR", folder + "/tmp"}};
  call.environment.insert(call.environment.end(), c.environment.begin(), c.environment.end());
  call.stdout_path = c.stdout_path;
  const RunnerRun run = robustness_test::run_runner(call);

  // The order of the three branches matters: signal cases also carry a negative exit_status and
  // would otherwise fall into the last branch, which expects an ordinary end.
  if (c.signal != 0) {
    EXPECT_EQ(run.signal, c.signal) << "exit status " << run.exit_status << "\n" << run.err;
  } else if (c.exit_status >= 0) {
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
  } else {
    EXPECT_TRUE(run.exit_status >= 0 && run.exit_status <= 2) << run.err;  // any status of a run
  }
  // This check is what settles the cases of forged lines. A quoted name holding a newline and
  // "ERROR: forged" must show up with the newline written as a backslash and an n; a raw newline
  // would break the match. The texts in the failure message are cut, because a log or an expected
  // text may be long.
  EXPECT_NE(run.err.find(c.message), std::string::npos) << "expected: " << c.message.substr(0, 400) << "\nstderr:\n"
                                                          << run.err.substr(0, 2000);
  // Every line of the log is the runner's own; echoed texts are cut, so the log stays small.
  std::size_t start = 0;
  // An empty log passes without a turn. A log that ends in a newline leaves start equal to the
  // size, so no empty last line is examined; an empty line in the middle has none of the prefixes
  // and fails.
  while (start < run.err.size()) {
    const std::size_t end = run.err.find('\n', start);
    // A last line without a newline is taken up to the end of the text, so a message broken off
    // there is checked too.
    const std::string line = run.err.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_TRUE(line.rfind("NOTE: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0 || line.rfind("ERROR: ", 0) == 0)
        << "a line that is not a message: " << line.substr(0, 200);
    // Needed before the next line: npos + 1 wraps round to 0, and the loop would start over from
    // the first line without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The bound catches more than uncut names. One note for each of the 20000 ESTIMATE statements,
  // even as a bare "NOTE: " and a newline, would come to 140000 bytes.
  EXPECT_LT(run.err.size(), 16384u);

  // Taken before the clean-up and compared in two parts: strictly outside out/, and against the
  // list of outputs inside it.
  const auto after = robustness_test::snapshot(folder);
  // Comparing the whole maps finds entries that were changed, removed or added. EXPECT_TRUE is
  // used so that a failure prints this sentence and not the contents of both maps.
  EXPECT_TRUE(outside_outputs(after) == outside_outputs(before)) << "an input changed or a file appeared outside out/";
  for (const auto& [path, bytes] : after) {
    // Passes over entries outside out/, dealt with above, and entries of out/ whose contents are
    // as before. What is left is new or changed: for "--data out --json out/r.json", an untouched
    // out/growth.csv is skipped while a written out/r.json goes on to the check below.
    if (path.rfind("out/", 0) != 0 || (before.count(path) != 0 && before.at(path) == bytes)) continue;
    // Drops the four characters "out/", since the cases list their outputs without them.
    const std::string name = path.substr(4);
    EXPECT_NE(std::find(c.outputs.begin(), c.outputs.end(), name), c.outputs.end()) << "unexpected output " << path;
  }
  // For the SIGTERM that arrives between the two renames, the list holds both p.csv and
  // p.schema.json. So the runner is required to complete the pair before it ends by the signal;
  // stopping with one file in place would fail here.
  for (const std::string& name : c.outputs) {
    const std::string written = robustness_test::read_file(folder + "/out/" + name);
    // "old" is the text with which the replacement case seeds its two reports, so finding it again
    // means that the run did not write the file although it reported success.
    EXPECT_TRUE(!written.empty() && written != "old") << name << " was not replaced";
  }
  std::error_code ec;
  // The overload with an error code does not throw, so trouble while deleting the folder does not
  // turn a passed case into a failed one. The code is deliberately left unread.
  fs::remove_all(folder, ec);
}

// The last argument names each test after its case instead of a running number, so one case can be
// picked with a filter and keeps its name when others are inserted before it.
INSTANTIATE_TEST_SUITE_P(Runner, HostileInput, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Guards against a table that was emptied or cut down by mistake, which the parameterised test
// could not notice: it would simply run fewer cases. The table is built a second time for this,
// including its megabyte texts.
TEST(HostileInputTable, HoldsAtLeastFiftyCases) { EXPECT_GE(hostile_cases().size(), 50u); }

}  // namespace

namespace {

// The first byte of `text` that starts no well-formed UTF-8 sequence (RFC 3629 table 3-7), or
// npos: the Unicode standard's own ranges, written out apart from the renderers' code.
std::size_t first_invalid_utf8(const std::string& text) {
  // char may be signed, and then a byte such as 0xC3 would compare as a negative number and miss
  // the ranges below. As unsigned char the values are 0 to 255.
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The step is made at the end of the body by the length of the sequence just accepted, so i
  // stands on a first byte at the start of each turn. An empty text has no turn and gives npos.
  for (std::size_t i = 0; i < n;) {
    const unsigned c = b[i];
    std::size_t length = 0;
    // Limits for the second byte only. The ordinary range is 0x80 to 0xBF, and four of the first
    // bytes below narrow it at one end.
    unsigned low = 0x80, high = 0xBF;
    // The special first bytes have to be tested before the ranges that contain them: 0xED after
    // 0xE1 to 0xEF would get the ordinary limits and let surrogates through. 0xE0 and 0xF0 raise
    // the lower limit against overlong forms, and 0xF4 lowers the upper one to stop at U+10FFFF.
    // What reaches the last branch cannot begin a sequence: 0x80 to 0xC1 and 0xF5 upwards.
    if (c <= 0x7F) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) length = 4, high = 0x8F;
    else return i;
    // Comes before any look at the following bytes, so nothing is read past the end. A text that
    // is just 0xC3 asks for two bytes, has one, and is reported at position 0.
    if (i + length > n) return i;
    // Two of the sequences used by the renderer test end here: ED A0 80, since 0xA0 is above the
    // limit 0x9F, and F4 90 80 80, since 0x90 is above 0x8F.
    if (length > 1 && (b[i + 1] < low || b[i + 1] > high)) return i;
    // The third and fourth bytes have no special limits; each needs only 10 as its top two bits.
    // The position returned is that of the first byte of the sequence, not of the byte that
    // failed.
    for (std::size_t k = 2; k < length; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return i;
    i += length;
  }
  return std::string::npos;
}

// CLASS values of the data with an escape sequence, an overlong form, a surrogate and a code
// point past U+10FFFF: the listing, the HTML page and the JSON file show each as valid UTF-8
// without a control character, and a valid accented value as it stands.
TEST(HostileInputRenderers, ShowDataTextsAsValidUtf8WithoutControlCharacters) {
  const std::string folder = robustness_test::fresh_folder("renderers_utf8");
  fs::create_directories(folder + "/out");
  // Five different values of c with two rows each, so the model has ten observations for five
  // levels and can be fitted with status 0. In order they are an escape sequence, an overlong
  // slash (C0 AF), the surrogate U+D800, the code point U+110000, and a valid word with two
  // accented letters. Only the last may come through unchanged.
  robustness_test::write_file(folder + "/d.csv",
                              "c,y\na\x1b[2Jb,1\na\x1b[2Jb,2\n\xC0\xAF,3\n\xC0\xAF,5\n\xED\xA0\x80,4\n\xED\xA0\x80,7\n"
                              "\xF4\x90\x80\x80,8\n\xF4\x90\x80\x80,6\n\xC3\xA9t\xC3\xA9,9\n\xC3\xA9t\xC3\xA9,11\n");
  robustness_test::write_file(folder + "/p.qor", "proc tovarin data=d;\n  class c;\n  model y = c;\nrun;\n");
  RunnerCall call;
  call.folder = folder;
  // The data set and the program lie directly in the test folder, hence "--data ."; the two
  // reports go to out/, and the listing is captured from standard output. One run thus serves all
  // three renderers.
  call.arguments = {"run", "p.qor", "--data", ".", "--html", "out/r.html", "--json", "out/r.json"};
  call.environment = {{"TMPDIR", folder}};
  const RunnerRun run = robustness_test::run_runner(call);
  // An ASSERT, because the reports read below mean nothing after a failed run. It returns at once,
  // so the folder is then left in place.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string html = robustness_test::read_file(folder + "/out/r.html");
  const std::string json = robustness_test::read_file(folder + "/out/r.json");
  // The three pairs have one type, const char* and std::string, as a braced list needs. They hold
  // copies of the texts, which live as long as the loop.
  for (const auto& [name, text] : {std::pair{"listing", run.out}, std::pair{"html", html}, std::pair{"json", json}}) {
    EXPECT_EQ(first_invalid_utf8(text), std::string::npos) << name;
    // A separate check is needed because 0x1B is a valid one-byte UTF-8 sequence and passes the
    // one above. It looks for the raw byte only; an escape written out as text is allowed.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << name << " holds an escape character";
    // Keeps a renderer from passing the two checks above by replacing or dropping each byte that
    // is not ASCII.
    EXPECT_NE(text.find("\xC3\xA9t\xC3\xA9"), std::string::npos) << name << " lost a valid value";
  }
  // The spelled-out form is pinned for the listing alone: a backslash, x1B and the rest of the
  // value, in place of the byte itself.
  EXPECT_NE(run.out.find("a\\x1B[2Jb"), std::string::npos) << "the listing shows the escape as text";
  // EF BF BD is the UTF-8 encoding of U+FFFD. Its presence shows that the invalid values were
  // replaced visibly and not silently left out.
  EXPECT_NE(run.out.find("\xEF\xBF\xBD"), std::string::npos) << "the listing shows U+FFFD for the invalid bytes";
  EXPECT_NE(html.find("\xEF\xBF\xBD"), std::string::npos) << "the page shows U+FFFD for the invalid bytes";
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// A process that has ended: its number names the temporaries a killed run would have left.
pid_t ended_process() {
  // The child has to be waited for before its number is used: until then it is a zombie that still
  // holds its number and counts as existing. The system may hand the number out again later, so
  // callers take it shortly before the run that is to find the process gone.
  const pid_t pid = ::fork();
  // _exit leaves without running the test program's exit handlers or writing its buffered output
  // twice.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Temporaries of an output data set and of the JSON file left by a run that was killed are
// removed by the next run that writes the same file; those of a live process, of another
// file, and files that only look alike stay.
TEST(HostileInputTemporaries, StaleOnesOfTheSameFileAreRemovedByTheNextRun) {
  const std::string folder = robustness_test::fresh_folder("stale_temporaries");
  fs::create_directories(folder + "/out");
  // The data set is read from out/ because the output data set is written to the same data folder,
  // and the temporaries to be found lie beside their target file.
  robustness_test::write_file(folder + "/out/growth.csv", kGrowth);
  robustness_test::write_file(folder + "/p.qor", "proc tovarin data=growth;\n  class block;\n  model height = dose;\n"
                                                 "  output out=p pred;\nrun;\n");
  const std::string dead = std::to_string(ended_process());
  // The test's own process: it certainly exists while the runner is working, and it is not the
  // runner itself.
  const std::string live = std::to_string(::getpid());
  // The names consist of a dot, the target file, ".qortmp-", a process number and an ending. The
  // endings have six, one and three characters, so the removal cannot depend on their length. One
  // name is given for each file this run writes: the CSV file, its side file and the JSON report.
  const std::vector<std::string> stale = {".p.csv.qortmp-" + dead + "-a1b2c3", ".p.schema.json.qortmp-" + dead + "-x",
                                          ".r.json.qortmp-" + dead + "-Zz9"};
  // Each of these departs from a stale name in one respect: the process is alive, the target is
  // q.csv, which this run does not write, the marker and number are absent, or the leading dot is
  // missing. Together they mark the limits of what may be deleted.
  const std::vector<std::string> kept = {".p.csv.qortmp-" + live + "-a1b2c3", ".q.csv.qortmp-" + dead + "-a1b2c3",
                                         ".p.csv.XXXXXX", "p.csv.qortmp-" + dead + "-a"};
  for (const auto& name : stale) robustness_test::write_file(folder + "/out/" + name, "half");
  for (const auto& name : kept) robustness_test::write_file(folder + "/out/" + name, "half");

  RunnerCall call;
  call.folder = folder;
  // The JSON report is needed here, not just convenient: the temporary for r.json is to be removed
  // by a run that writes r.json.
  call.arguments = {"run", "p.qor", "--data", "out", "--json", "out/r.json"};
  call.environment = {{"TMPDIR", folder}};
  const RunnerRun run = robustness_test::run_runner(call);
  // Without a successful run neither the removals nor the survivors below would prove anything.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder + "/out/" + name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder + "/out/" + name)) << name;
  // Shows that the clean-up did not take the run's own new files along with the old temporaries.
  EXPECT_TRUE(fs::exists(folder + "/out/p.csv"));
  EXPECT_TRUE(fs::exists(folder + "/out/p.schema.json"));
  EXPECT_TRUE(fs::exists(folder + "/out/r.json"));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The names of the folder's entries that start with `prefix`.
std::vector<std::string> entries_starting(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  // Looks at one level only and does not report "." or "..", so a search for the prefix "." finds
  // hidden files and nothing else.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // A directory is read in no particular order; sorting lets callers compare the result with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A run killed while it holds its utility files leaves their folder behind; the next run
// removes it with the other folders of processes that are gone. Folders of a live process,
// of the older unnumbered form, and entries that only look alike stay.
TEST(KilledRuns, UtilityFoldersOfGoneRunsAreRemovedByTheNextRun) {
  const std::string folder = robustness_test::fresh_folder("stale_utility_folders");
  fs::create_directories(folder + "/tmp");
  robustness_test::write_file(folder + "/in/growth.csv", kGrowth);
  robustness_test::write_file(folder + "/p.qor", kFit);
  RunnerCall call;
  call.folder = folder;
  call.arguments = {"run", "p.qor", "--data", "in"};
  // SIGKILL cannot be caught, so the runner gets no chance to tidy up, unlike in the TERM, INT and
  // HUP cases. The hook names the moment first and the signal after the colon.
  call.environment = {{"TMPDIR", folder + "/tmp"}, {"QOR_TEST_SIGNAL_AT", "utility-file:KILL"}};
  const RunnerRun killed = robustness_test::run_runner(call);
  // If the hook did not fire, no folder would be left and the rest of the test would pass for the
  // wrong reason.
  ASSERT_EQ(killed.signal, SIGKILL) << "exit status " << killed.exit_status << "\n" << killed.err;
  // Exactly one: the killed run must have left its folder, or there is nothing for the next run to
  // remove.
  ASSERT_EQ(entries_starting(folder + "/tmp", "qor-utility-").size(), 1u) << "the killed run left no folder";

  const std::string dead = std::to_string(ended_process());
  const std::string live = std::to_string(::getpid());
  // A second stale folder beside the one from the killed run, under a known name and with a file
  // inside, so it can be removed only together with its contents.
  robustness_test::write_file(folder + "/tmp/qor-utility-" + dead + "-a1B2c3/u-Xy12Zz", "records");
  // Three near misses: a folder numbered for a living process, one without a process number, and
  // one with a different first part but a dead process.
  const std::vector<std::string> kept_folders = {"qor-utility-" + live + "-a1B2c3", "qor-utility-Ab12Cd",
                                                 "qor-other-" + dead + "-a1B2c3"};
  for (const auto& name : kept_folders) robustness_test::write_file(folder + "/tmp/" + name + "/u-Xy12Zz", "records");
  // The name has the right start and the number of a dead process, but it is a plain file, so the
  // kind of entry has to be checked as well as its name.
  robustness_test::write_file(folder + "/tmp/qor-utility-" + dead + "-file", "a file, not a folder");

  // Replaces the whole list to take the kill hook out; otherwise this run would be killed at the
  // same point. TMPDIR must stay the same, since that is where the leftovers are.
  call.environment = {{"TMPDIR", folder + "/tmp"}};
  const RunnerRun next = robustness_test::run_runner(call);
  ASSERT_EQ(next.exit_status, 0) << next.err;
  // The folder of the killed run and the one made above for a dead process are absent from this
  // list on purpose. As the comparison is for equality, it proves both removals, the three
  // survivors, and that the second run left no folder of its own.
  std::vector<std::string> expected = {"qor-utility-" + dead + "-file", "qor-utility-" + live + "-a1B2c3",
                                       "qor-utility-Ab12Cd"};
  // The order depends on the process numbers, which differ from run to run and sort as text:
  // "1234" comes before "987". So the list is sorted here and not written in order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_starting(folder + "/tmp", "qor-utility-"), expected);
  // This folder does not start with the prefix searched above, so it needs its own check. Looking
  // for the file inside also shows that the folder was not emptied.
  EXPECT_TRUE(fs::exists(folder + "/tmp/qor-other-" + dead + "-a1B2c3/u-Xy12Zz"));
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// An output data set is replaced by two renames, its side file first. A run killed at any
// point of the replacement leaves files that a reader takes as the old pair, the new pair or
// refuses with a message, never a CSV file read with the side file of another write; the next
// run that writes the data set makes it whole again.
struct KillPoint {
  // The first half of the hook's value, to which the test adds ":KILL". It is also used in the
  // folder name and, with its hyphens replaced, in the test name.
  const char* point;
  int reader_exit;             // exit status of the run that reads the data set after the kill
  std::string reader_message;  // what its log must hold
};

// Holds nothing itself; the folder and the three programs are made anew for each kill point.
class KilledReplacement : public ::testing::TestWithParam<KillPoint> {};

// Makes GoogleTest print the kill point by its name instead of the bytes of the struct.
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.point; }

// Goes through five runs in one folder: write the old pair, get killed while writing the new one,
// read what is there, write the old form again, read again. Each run depends on what the one
// before left on disk, so their order cannot be changed.
TEST_P(KilledReplacement, ReaderTakesTheOldPairTheNewPairOrNothing) {
  const KillPoint& k = GetParam();
  const std::string folder = robustness_test::fresh_folder(std::string("killed_") + k.point);
  robustness_test::write_file(folder + "/out/growth.csv", kGrowth);
  // Both writers give their data set the same name p and differ only in the statistics asked for.
  // The old pair has one variable and the new one three, so the number of variables in the
  // reader's log tells which pair it met.
  const auto writer = [](const std::string& statistics) {
    return "proc tovarin data=growth;\n  class block;\n  model height = dose;\n  random block;\n"
           "  output out=p " + statistics + " / novar;\nrun;\n";
  };
  robustness_test::write_file(folder + "/old.qor", writer("pred"));
  robustness_test::write_file(folder + "/new.qor", writer("pred resid student"));
  // Uses only pred, which the old and the new pair both contain, so the reader can be fitted on
  // either. A failure then comes from the state of the files and not from a missing variable.
  robustness_test::write_file(folder + "/read.qor", "proc tovarin data=p;\n  model pred = ;\nrun;\n");
  // Keeps all five runs alike except for the program and the hook. The environment is a parameter,
  // so the hook reaches the killed run alone and cannot carry over to the next.
  const auto run = [&](const std::string& program, Files environment) {
    RunnerCall call;
    call.folder = folder;
    call.arguments = {"run", program, "--data", "out", "--progress"};
    call.environment = {{"TMPDIR", folder}};
    call.environment.insert(call.environment.end(), environment.begin(), environment.end());
    return robustness_test::run_runner(call);
  };
  // The old pair has to be complete before the kill; without it the reader could not be shown to
  // fall back on it.
  const RunnerRun old_write = run("old.qor", {});
  ASSERT_EQ(old_write.exit_status, 0) << old_write.err;

  // For the middle point the value becomes "between-renames:KILL".
  const RunnerRun killed = run("new.qor", {{"QOR_TEST_SIGNAL_AT", std::string(k.point) + ":KILL"}});
  // Stops here if the process ended in another way, since the state of the files would then not be
  // the one this case describes.
  ASSERT_EQ(killed.signal, SIGKILL) << "exit status " << killed.exit_status << "\n" << killed.err;
  // Runs before anything repairs the data set, so it sees exactly what the kill left: the old CSV
  // and side file, a new side file beside an old CSV file, or the new pair.
  const RunnerRun read = run("read.qor", {});
  EXPECT_EQ(read.exit_status, k.reader_exit) << read.err;
  EXPECT_NE(read.err.find(k.reader_message), std::string::npos) << read.err;

  // The next write of the data set leaves a sound pair, and nothing of the killed run.
  const RunnerRun rewrite = run("old.qor", {});
  ASSERT_EQ(rewrite.exit_status, 0) << rewrite.err;
  const RunnerRun reread = run("read.qor", {});
  EXPECT_EQ(reread.exit_status, 0) << reread.err;
  EXPECT_NE(reread.err.find("Read data set p: 6 observations of 1 variables."), std::string::npos) << reread.err;
  // The temporaries' names start with a dot, so an empty list means that this write removed those
  // of the killed run and left none of its own.
  EXPECT_EQ(entries_starting(folder + "/out", "."), std::vector<std::string>{});
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The three points surround the two renames. Before both, the reader finds the old pair with one
// variable; after both, the new one with three; only between them is it refused, with status 2 and
// a message naming both files.
INSTANTIATE_TEST_SUITE_P(
    Runner, KilledReplacement,
    ::testing::Values(KillPoint{"before-renames", 0, "Read data set p: 6 observations of 1 variables."},
                      KillPoint{"between-renames", 2,
                                "ERROR: TOVARIN statement, line 1: The data set p cannot be read: a run stopped while replacing it, after "
                                "putting its new side file out/p.schema.json in place but before its new CSV file "
                                "out/p.csv, so the two do not belong together."},
                      KillPoint{"after-renames", 0, "Read data set p: 6 observations of 3 variables."}),
    [](const ::testing::TestParamInfo<KillPoint>& info) {
      // GoogleTest accepts only letters, digits and underscores in a test name, so
      // "before-renames" is registered as before_renames. The parameter keeps its hyphens, which
      // the hook needs.
      std::string name = info.param.point;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
