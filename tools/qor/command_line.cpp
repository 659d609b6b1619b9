// Command-line parsing of the runner (see command_line.h).
#include "command_line.h"

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <string_view>

#include "qor/host/echoed_text.h"

// Turns the runner's arguments, and a separate set of test variables, into one RunnerArguments
// record, and holds the usage text. Parsing stops at the first problem, returning false with a
// message in the caller's string, and fields filled before that point keep their values. The
// file-system check of library folders is a separate step that needs the already parsed folders.
// Shared helpers convert numbers, pairs and signal points, and accept a text only when the whole
// of it matches. Option names and limits in the usage text are plain literals, so a change in the
// parser needs the same change here.
const char kUsage[] =
    "usage: qor run PROGRAM [--data DIR] [--lib NAME=DIR]... [--option NAME=VALUE]...\n"
    "                       [--json FILE] [--html FILE] [--module PATH] [--page-width N]\n"
    "                       [--dump levels|setup] [--progress]\n"
    "       qor parse PROGRAM [--data DIR] [--module PATH] [--state]\n"
    "       qor info [--module PATH]\n"
    "       qor --version [--module PATH]\n"
    "       qor help\n"
    "\n"
    "  run      runs every procedure step of PROGRAM; tables go to standard output,\n"
    "           NOTE:, WARNING: and ERROR: lines to standard error\n"
    "  parse    shows how PROGRAM splits into steps and how each statement was read\n"
    "  info     prints the module's descriptor and version words\n"
    "\n"
    "  --data DIR           the default library: data=NAME reads DIR/NAME.csv\n"
    "  --lib NAME=DIR       the library NAME: data=NAME.member reads DIR/member.csv\n"
    "  --option NAME=VALUE  a host option (THREADS, NOTHREADS, CPUCOUNT, VALIDVARNAME, DEBUG);\n"
    "                       THREADS and NOTHREADS also alone, =1 or =0 (NOTHREADS=1: one thread)\n"
    "  --json FILE          also writes the tables and messages as JSON\n"
    "  --html FILE          also writes the tables and messages as one HTML page\n"
    "  --module PATH        the procedure module (default: ../lib/libqortovar.so beside the runner)\n"
    "  --page-width N       the listing's page width, 20 to 10000 (default 120)\n"
    "  --dump levels|setup  prints each BY group's levels, or its model dimensions\n"
    "  --progress           notes each set-up phase and optimizer iteration as it happens\n"
    "                       (the default when standard error is a terminal)\n"

    "  --state              (parse) prints the procedure state after reading, as JSON\n"
    "\n"
    "Exit status: 0 every step ended with status 0; 1 the worst status is 1-999; 2 it is 1000\n"
    "or more; 64 usage error; 66 the program file cannot be read or holds a NUL byte; 129, 130,\n"
    "143 stopped by SIGHUP, SIGINT, SIGTERM (temporary files removed, the process ends by the\n"
    "signal).\n"
    "Documentation: README.md and docs/ in the source tree.\n";

namespace {

// Splits at the first '=', so a value may itself hold one: "A=b=c" gives "A" and "b=c". An empty
// name is refused, but an empty value passes, as in "A=". On failure the output pair is left as it
// was.
bool split_pair(const std::string& text, std::pair<std::string, std::string>* out) {
  std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

// A whole decimal integer in [low, high].
bool parse_integer(const std::string& text, long long low, long long high, long long* out) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Four conditions share this test: no digits or a number beyond long long (ec), trailing
  // characters such as the "x" in "20x", and the two bounds, both inclusive. from_chars skips no
  // blanks and takes no plus sign, so " 20" and "+20" fail too. The output is written only after
  // all of them pass.
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) return false;
  *out = value;
  return true;
}

// "POINT:SIGNAL" of the signal hook.
bool parse_signal_point(std::string_view text, RunnerArguments* args) {
  constexpr std::pair<std::string_view, int> kSignals[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT},
                                                           {"HUP", SIGHUP}};
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view point = text.substr(0, colon);
  const std::string_view signal = text.substr(colon + 1);
  // The two fields are cleared first because they double as the "not found" marks tested at the
  // end. Without this, a value left from earlier could make an unknown name look accepted.
  // "before-renames:TERM" sets both; "before-renames:STOP" leaves the number 0 and fails. A text
  // without a colon returns before the fields are touched.
  args->signal_point = TestSignalPoint::kNone;
  args->signal_number = 0;
  for (const TestSignalPointName& known : kTestSignalPointNames) {
    if (known.name == point) args->signal_point = known.point;
  }
  for (const auto& [name, number] : kSignals) {
    if (name == signal) args->signal_number = number;
  }
  return args->signal_point != TestSignalPoint::kNone && args->signal_number != 0;
}

bool parse_seconds(const std::string& text, double* out) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The sign test is written as a negation so that "nan", which from_chars can read, is refused as
  // well: a comparison with NaN is false. Zero is accepted here, and a caller that needs a
  // positive number checks that itself.
  if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 0)) return false;
  *out = value;
  return true;
}

// The host's benign status, in its negative form.
constexpr int kBenignTableStatus = static_cast<int>(0x8001F835u);

}  // namespace

// Works in three passes: the command word, a search for a help request, then the options from left
// to right. The command is settled first because it decides which options and whether a program
// name are accepted. Nothing here opens a file or checks that a path exists.
bool parse_command_line(int argc, char** argv, RunnerArguments* args, std::string* error) {
  if (argc < 2) {
    *error = "no command given";
    return false;
  }
  args->command = argv[1];
  if (args->command == "--help" || args->command == "-h" || args->command == "help") {
    args->command = "help";
    return true;
  }
  // The command is stored without its dashes, so the later comparisons need one spelling; a plain
  // "version" passes the next test too.
  if (args->command == "--version") args->command = "version";
  if (args->command != "run" && args->command != "info" && args->command != "parse" && args->command != "version") {
    *error = "unknown command '" + qor::host::echoed_text(args->command) + "'";
    return false;
  }
  // Help is looked for before any option is read, so a faulty option earlier on the line cannot
  // hide it: "run --page-width 5 --help" gives help, not a range error. The search does not know
  // which words are option values, so "--data -h" asks for help as well. An unknown command has
  // already failed by now.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      args->command = "help";
      return true;
    }
  }
  const bool takes_program = args->command == "run" || args->command == "parse";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances the loop's own index, captured by
    // reference, so that the loop does not read the value again as an option. The value may begin
    // with a dash: "--data --json" makes "--json" the folder.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = "the option " + qor::host::echoed_text(a) + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    // A file or folder the run reads or writes: an empty name names none.
    auto path = [&](std::string* out) {
      if (!value(out)) return false;
      if (!out->empty()) return true;
      *error = "the option " + qor::host::echoed_text(a) + " needs a path, not an empty text";
      return false;
    };
    std::string v;
    // Tested ahead of the branch that refuses options for commands without a program, because info
    // and version take a module path too.
    if (a == "--module") {
      if (!path(&args->module_path)) return false;
    } else if (!takes_program && !a.empty() && a[0] == '-') {
      *error = "the option " + qor::host::echoed_text(a) + " does not apply to qor " + (args->command == "version" ? "--version" : args->command);
      return false;
    } else if (a == "--data") {
      if (!path(&args->data_dir)) return false;
    } else if (a == "--state" && args->command == "parse") {
      // The command is part of the condition, so with run this option falls through the chain and
      // is reported as unknown. The progress option works the same way for parse.
      args->show_state = true;
    } else if (a == "--progress" && args->command == "run") {
      args->progress = true;
    } else if (a == "--json") {
      if (!path(&args->json_path)) return false;
    } else if (a == "--html") {
      if (!path(&args->html_path)) return false;
    } else if (a == "--dump") {
      if (!value(&args->dump)) return false;
      if (args->dump != "levels" && args->dump != "setup") {
        *error = "the option --dump takes 'levels' or 'setup', not '" + qor::host::echoed_text(args->dump) + "'";
        return false;
      }
    } else if (a == "--page-width") {
      if (!value(&v)) return false;
      long long number = 0;
      if (!parse_integer(v, 20, 10000, &number)) {
        *error = "the option --page-width takes a whole number from 20 to 10000, not '" + qor::host::echoed_text(v) + "'";
        return false;
      }
      args->page_width = static_cast<int>(number);
    } else if (a == "--lib" || a == "--option") {
      if (!value(&v)) return false;
      std::pair<std::string, std::string> pair;
      // A host option may be a name alone (NOTHREADS); a library is always NAME=DIR.
      if (a == "--option" && !v.empty() && v.find('=') == std::string::npos) {
        // A name alone is stored with an empty value, exactly as "NAME=" would be, so later code
        // cannot tell the two apart. Pairs are appended in the order given, and repeated names are
        // kept.
        pair = {v, std::string()};
      } else if (!split_pair(v, &pair)) {
        *error = "the option " + qor::host::echoed_text(a) + " takes NAME=VALUE, not '" + qor::host::echoed_text(v) + "'";
        return false;
      }
      (a == "--lib" ? args->libraries : args->options).push_back(pair);
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + qor::host::echoed_text(a) + "'";
      return false;
    } else if (args->program.empty() && takes_program) {
      // An empty argument also lands here and leaves the program empty, so a later argument can
      // still fill it; otherwise the check after the loop reports the missing program. A second
      // non-empty name is refused as unexpected.
      args->program = a;
    } else {
      *error = "unexpected argument '" + qor::host::echoed_text(a) + "'";
      return false;
    }
  }
  if (takes_program && args->program.empty()) {
    *error = "no program file given";
    return false;
  }
  return true;
}

// Returns a message for the first folder that is really a regular file, or an empty string when
// there is none. The default library is looked at first, then the others in command-line order.
// For "--lib x=d/sales.csv" the advice is "--lib x=d" and data=x.sales.
std::string library_file_problem(const RunnerArguments& args) {
  struct Folder {
    std::string option;   // as typed up to the folder: "--data " or "--lib NAME="
    std::string library;  // "" for the default library
    std::string path;
  };
  std::vector<Folder> folders;
  if (!args.data_dir.empty()) folders.push_back({"--data ", "", args.data_dir});
  for (const auto& [name, folder] : args.libraries) folders.push_back({"--lib " + name + "=", name + ".", folder});
  for (const Folder& f : folders) {
    std::error_code ec;
    // With the error code overload a missing or unreadable path yields false instead of an
    // exception, so such paths pass without a message from this check.
    if (!std::filesystem::is_regular_file(f.path, ec)) continue;
    const std::filesystem::path path(f.path);
    // A bare file name such as "sales.csv" has no parent path, so the advice names the current
    // folder as ".".
    const std::string parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    return qor::host::echoed_text(f.option + f.path) + " names a file, but it takes the folder that holds the data sets: give " +
           qor::host::echoed_text(f.option + parent) + " and write data=" + qor::host::echoed_text(f.library + path.stem().string()) +
           " in the program";
  }
  return std::string();
}

// The lookup gives the text of a variable, or null when it is unset, in which case the matching
// fields keep their earlier values. A variable that is set but empty counts as given and is
// refused.
bool read_test_hooks(EnvironmentLookup lookup, RunnerArguments* args, std::string* error) {
  // Builds the message and returns false, so a failing check can report and leave in one
  // statement.
  auto refuse = [&](const char* name, const std::string& value, const char* takes) {
    *error = std::string("the test variable ") + name + " takes " + takes + ", not '" + qor::host::echoed_text(value) + "'";
    return false;
  };
  long long number = 0;
  if (const char* v = lookup("QOR_TEST_FAIL_TABLE_OP")) {
    if (!parse_integer(v, 1, 1LL << 62, &number)) return refuse("QOR_TEST_FAIL_TABLE_OP", v, "a positive whole number");
    args->fail_table_operation = number;
  }
  if (const char* v = lookup("QOR_TEST_FAIL_TABLE_OP_ID")) {
    if (!parse_integer(v, 1, 65535, &number)) return refuse("QOR_TEST_FAIL_TABLE_OP_ID", v, "an operation id from 1 to 65535");
    args->fail_table_operation_id = static_cast<int>(number);
  }
  if (const char* v = lookup("QOR_TEST_FAIL_TABLE_STATUS")) {
    if (std::string(v) == "benign") {
      // The word stands for a status that, taken as a signed int, is -2147354571, inside the range
      // the numeric branch accepts.
      args->fail_table_status = kBenignTableStatus;
    } else if (parse_integer(v, -2147483648LL, -1, &number)) {
      args->fail_table_status = static_cast<int>(number);
    } else {
      return refuse("QOR_TEST_FAIL_TABLE_STATUS", v, "a negative status or 'benign'");
    }
  }
  if (const char* v = lookup("QOR_TEST_FIXED_CLOCK")) {
    if (!parse_seconds(v, &args->fixed_seconds)) return refuse("QOR_TEST_FIXED_CLOCK", v, "a number of seconds");
    // A separate flag is needed because 0 is a valid fixed time and could not by itself show
    // whether the variable was set.
    args->fixed_clock = true;
  }
  if (const char* v = lookup("QOR_TEST_CLOCK_STEP")) {
    // parse_seconds lets 0 through, so the second test refuses a step that would not move the
    // clock. It reads the field just written, which makes the order of the two tests matter.
    if (!parse_seconds(v, &args->clock_step) || !(args->clock_step > 0)) {
      return refuse("QOR_TEST_CLOCK_STEP", v, "a positive number of seconds");
    }
  }
  if (const char* v = lookup("QOR_TEST_SIGNAL_AT")) {
    if (!parse_signal_point(v, args)) {
      return refuse("QOR_TEST_SIGNAL_AT", v,
                    "POINT:SIGNAL, POINT one of utility-file, before-renames, between-renames, after-renames and "
                    "SIGNAL one of KILL, TERM, INT, HUP");
    }
  }
  if (const char* v = lookup("QOR_TEST_FAIL_ALLOCATION")) {
    if (!parse_integer(v, 1, 1LL << 40, &number)) return refuse("QOR_TEST_FAIL_ALLOCATION", v, "a positive whole number");
    args->fail_allocation = static_cast<long>(number);
  }
  return true;
}
