// The program-file splitter and the runner's command line: steps, comments, quoted texts,
// OPTIONS statements, and the errors a user can make in them.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "program_file.h"

namespace {

// A compact picture of the items: "S(NAME@line:text)", "O(name=value,...)", "E(line)".
std::string describe(const std::vector<ProgramItem>& items) {
  // Items are joined by a single blank, so a program without items gives an empty string, as the
  // case empty_program expects.
  std::string out;
  for (const ProgramItem& it : items) {
    if (!out.empty()) out += " ";
    switch (it.kind) {
      case ProgramItem::Kind::step:
        // The text holds the PROC statement's options up to their semicolon and then the other
        // statements, so a PROC without options shows as a text that starts with ";".
        out += "S(" + it.procedure + "@" + std::to_string(it.line) + ":" + it.text + ")";
        break;
      case ProgramItem::Kind::options: {
        out += "O(";
        for (std::size_t i = 0; i < it.options.size(); ++i) {
          out += (i ? "," : "") + it.options[i].first;
          // An option whose value is empty is shown by its name alone, which is how THREADS
          // appears next to CPUCOUNT=4.
          if (!it.options[i].second.empty()) out += "=" + it.options[i].second;
        }
        out += ")";
        break;
      }
      // Only the line is shown here; the wording of the messages is compared in
      // SplitProgramMessages.
      case ProgramItem::Kind::error: out += "E(" + std::to_string(it.line) + ")"; break;
    }
  }
  return out;
}

// A program source and the picture describe must give of its items, in order.
struct SplitCase {
  const char* name;
  const char* source;
  const char* items;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

const SplitCase kSplits[] = {
    {"one_step", "proc tovarin data=a;\n model y = x;\nrun;\n", "S(TOVARIN@1:data=a; model y = x;)"},
    {"quit_ends_step", "proc tovarin; class a; quit;", "S(TOVARIN@1:; class a;)"},
    {"end_of_file_ends_step", "proc tovarin;\nmodel y=x;", "S(TOVARIN@1:; model y=x;)"},
    {"next_proc_ends_step", "proc tovarin; model y=a;\nproc tovarin noprint; run;",
     "S(TOVARIN@1:; model y=a;) S(TOVARIN@2:noprint;)"},
    {"block_comment_dropped", "/* one;\n two; */ proc tovarin; /* x; */ model y = x; run;",
     "S(TOVARIN@2:; model y = x;)"},
    {"comment_statement_dropped", "* a comment; with text;\nproc tovarin; * inner;\n run;", "E(1) S(TOVARIN@2:;)"},
    {"semicolon_in_quotes", "proc tovarin; estimate 'a;b' x 1; run;", "S(TOVARIN@1:; estimate 'a;b' x 1;)"},
    {"doubled_quote", "proc tovarin; estimate 'it''s;' x 1; run;", "S(TOVARIN@1:; estimate 'it''s;' x 1;)"},
    {"options_global", "options threads cpucount=4 validvarname=any;\nproc tovarin; run;",
     "O(THREADS,CPUCOUNT=4,VALIDVARNAME=any) S(TOVARIN@2:;)"},
    {"options_inside_step_come_first", "proc tovarin; options nothreads; model y=x; run;",
     "O(NOTHREADS) S(TOVARIN@1:; model y=x;)"},
    {"quoted_option_value", "options debug='a b';", "O(DEBUG=a b)"},
    {"option_without_value", "options cpucount=;", "E(1)"},
    {"statement_outside_step", "model y = x;\nproc tovarin; run;", "E(1) S(TOVARIN@2:;)"},
    {"other_procedure", "proc other; run;", "S(OTHER@1:;)"},
    {"proc_without_name", "proc ;", "E(1)"},
    {"unclosed_comment", "proc tovarin; run;\n/* open", "S(TOVARIN@1:;) E(2)"},
    {"unclosed_quote", "proc tovarin; title 'open;\n run;", "E(1)"},
    {"empty_program", "  \n\n", ""},
    {"text_after_run_keeps_the_step_from_running", "proc tovarin; model y=x; run x;\nproc tovarin; run;",
     "E(1) S(TOVARIN@2:;)"},
    // Text that cannot start a statement is never dropped: in a step the statement parser
    // names it, outside one the item does; blanks pasted from a web page are blanks.
    {"r_comment_goes_to_the_step", "proc tovarin;\n model y = x;  # fixed\n random a;\nrun;",
     "S(TOVARIN@1:; model y = x; # fixed\n random a;)"},
    {"character_starting_a_statement_goes_to_the_step", "proc tovarin; model y = x; \x80test a; run;",
     "S(TOVARIN@1:; model y = x; \x80test a;)"},
    {"character_outside_a_step", "// note\nproc tovarin; run;", "E(1)"},
    {"quoted_text_outside_a_step", "'a' proc tovarin; run;", "E(1)"},
    {"no_break_spaces_are_blanks", "proc tovarin;\n\xC2\xA0\xC2\xA0random a;\nrun;", "S(TOVARIN@1:; random a;)"},
    {"zero_width_space_and_byte_order_mark_are_blanks", "proc tovarin;\xE2\x80\x8B model y=x; \xEF\xBB\xBFrandom a; run;",
     "S(TOVARIN@1:; model y=x; random a;)"},
};

class SplitProgram : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitProgram, SplitsIntoItems) { EXPECT_EQ(describe(split_program(GetParam().source)), GetParam().items); }

INSTANTIATE_TEST_SUITE_P(Cases, SplitProgram, ::testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

// The message of text outside a step that cannot start a statement names its first character,
// its line and column and, for the comments of other languages, the comments of this one; an
// error that cuts a step short names the step that does not run.
TEST(SplitProgramMessages, NameTheCharacterWhereItStands) {
  // Each source is paired with the full message of its last item. Columns count characters, not
  // bytes: in the second case two no-break spaces take four bytes but two columns, so the curly
  // quote stands at column 3.
  const std::pair<const char*, const char*> cases[] = {
      {"proc tovarin; run;\n  # note\nproc tovarin; run;",
       "The character \"#\" (U+0023) at line 2, column 3 cannot start a statement: comments are written /* ... */ or "
       "* ... ; here."},
      {"\xC2\xA0\xC2\xA0\xE2\x80\x98x\xE2\x80\x99;",
       "The character \"\xE2\x80\x98\" (U+2018) at line 1, column 3 cannot start a statement: use a straight quote ' or \"."},
      {"\x01;", "The character \"\\x01\" (U+0001) at line 1, column 1 cannot start a statement."},
      {"\xE9t\xE9;",
       "The byte 0xE9, which starts no UTF-8 character, at line 1, column 1 cannot start a statement: a program is read "
       "as UTF-8 text, so save the file in that encoding."},
      {"proc tovarin;\n  model y = x;\n  estimate 'open\nrun;",
       "The quoted text that starts here is not closed. The PROC TOVARIN step of line 1, which it falls in, is not run."},
      {"proc tovarin;\n  model y = x;\nrun  cancel;",
       "The RUN statement takes nothing after RUN: the text \"cancel\" at line 3, column 6 is not read, and the PROC "
       "TOVARIN step of line 1 that it ends is not run. Write RUN; alone."},
      {"proc tovarin; run;\nquit\n  now;",
       "The QUIT statement takes nothing after QUIT: the text \"now\" at line 3, column 3 is not read. Write QUIT; alone."},
  };
  for (const auto& [source, message] : cases) {
    SCOPED_TRACE(source);
    const std::vector<ProgramItem> items = split_program(source);
    ASSERT_FALSE(items.empty());
    // The last item is the one to compare because a source may give a step first. In the first
    // case the stray text runs on to the next semicolon and takes the second PROC statement with
    // it, and the RUN left over adds no item.
    EXPECT_EQ(items.back().kind, ProgramItem::Kind::error);
    EXPECT_EQ(items.back().message, message);
  }
}

// Each statement of a step carries the line and column of its first character, in characters,
// past block comments and non-ASCII text; the PROC statement's position is that of its options.
TEST(SplitProgramPositions, EachStatementStartsWhereItsFirstCharacterStands) {
  const std::vector<ProgramItem> items = split_program(
      "proc tovarin\n   data=a;\n  class a; /* \xC3\xA9t\xC3\xA9 */ model y = a;\n\xC2\xA0random a; \"x\xE2\x80\x99\";");
  ASSERT_EQ(items.size(), 1u);
  const std::vector<std::pair<int, int>> expected = {{2, 4}, {3, 3}, {3, 22}, {4, 2}, {4, 12}};
  EXPECT_EQ(items[0].statement_starts, expected);
  EXPECT_EQ(items[0].statement_lines, (std::vector<int>{1, 3, 3, 4, 4}));
}

// A full argument list, with the program's own name first, and whether the parser must accept it.
struct CommandCase {
  const char* name;
  std::vector<const char*> argv;
  bool ok;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// An option can be valid for one command and refused for another: --progress goes with run but not
// with parse, and --version takes --module but not --data. The last two cases keep the test hooks
// off the command line; they are read from the environment instead.
const CommandCase kCommands[] = {
    {"run_minimal", {"qor", "run", "p.qor"}, true},
    {"run_all_options",
     {"qor", "run", "p.qor", "--data", "d", "--lib", "A=x", "--option", "THREADS=", "--json", "o.json", "--html",
      "o.html", "--module", "m.so"},
     true},
    {"info", {"qor", "info"}, true},
    {"no_command", {"qor"}, false},
    {"unknown_command", {"qor", "walk"}, false},
    {"run_without_program", {"qor", "run"}, false},
    {"option_missing_value", {"qor", "run", "p.qor", "--data"}, false},
    {"lib_without_equals", {"qor", "run", "p.qor", "--lib", "A"}, false},
    {"unknown_flag", {"qor", "run", "p.qor", "--fast"}, false},
    {"two_programs", {"qor", "run", "a.qor", "b.qor"}, false},
    {"info_takes_no_program", {"qor", "info", "a.qor"}, false},
    {"help_option", {"qor", "--help"}, true},
    {"help_command", {"qor", "help"}, true},
    {"run_help", {"qor", "run", "--help"}, true},
    {"version", {"qor", "--version"}, true},
    {"version_with_module", {"qor", "--version", "--module", "m.so"}, true},
    {"version_takes_no_data", {"qor", "--version", "--data", "d"}, false},
    {"progress", {"qor", "run", "p.qor", "--progress"}, true},
    {"progress_is_for_run", {"qor", "parse", "p.qor", "--progress"}, false},
    {"test_hook_is_no_option", {"qor", "run", "p.qor", "--fixed-clock", "0"}, false},
    {"table_hook_is_no_option", {"qor", "run", "p.qor", "--fail-table-op", "1"}, false},
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, AcceptsOrRefuses) {
  // The parser takes pointers to non-const characters, so the cast is needed, but they still point
  // at string literals, which must not be written to.
  std::vector<char*> argv;
  for (const char* a : GetParam().argv) argv.push_back(const_cast<char*>(a));
  RunnerArguments args;
  std::string error;
  EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &args, &error), GetParam().ok) << error;
  // A refusal must come with a text that can be shown to the user.
  if (!GetParam().ok) {
    EXPECT_FALSE(error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineValues, CarriesEveryHookIntoTheArguments) {
  const char* argv[] = {"qor", "run", "p.qor", "--data", "d", "--lib", "A=x", "--lib", "B=y",
                        "--option", "CPUCOUNT=2", "--json", "o.json", "--html", "o.html"};
  RunnerArguments args;
  std::string error;
  // The count is written by hand and must match the array: three leading words and six pairs of
  // option and value make 15. Adding an argument means changing it too.
  ASSERT_TRUE(parse_command_line(15, const_cast<char**>(argv), &args, &error));
  EXPECT_EQ(args.data_dir, "d");
  // A repeated --lib adds an entry instead of replacing the earlier one. The size is asserted
  // first because the next line reads the second entry.
  ASSERT_EQ(args.libraries.size(), 2u);
  // The text is split at the equals sign and kept in command-line order, so "B=y" becomes the
  // second pair, B and y.
  EXPECT_EQ(args.libraries[1], (std::pair<std::string, std::string>{"B", "y"}));
  EXPECT_EQ(args.options[0], (std::pair<std::string, std::string>{"CPUCOUNT", "2"}));
  EXPECT_EQ(args.json_path, "o.json");
  EXPECT_EQ(args.html_path, "o.html");
}

TEST(CommandLineValues, HelpWinsOverTheRestOfTheLine) {
  // Only the first list names its type; the other three take theirs from it. The last line is a
  // complete run command before -h turns it into help, so the parser cannot settle on the command
  // at the second word.
  for (std::vector<const char*> argv : {std::vector<const char*>{"qor", "help"}, {"qor", "--help"},
                                        {"qor", "run", "--help"}, {"qor", "run", "p.qor", "--data", "d", "-h"}}) {
    RunnerArguments args;
    std::string error;
    ASSERT_TRUE(parse_command_line(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &args, &error));
    EXPECT_EQ(args.command, "help");
  }
}

// The test hooks come from the environment: each reaches its field, and a value a hook does
// not take is refused with the variable's name.
TEST(CommandLineValues, TestHooksComeFromTheEnvironment) {
  // Static, so that the lambda can reach it without a capture.
  static std::map<std::string, std::string> environment;
  const EnvironmentLookup lookup = [](const char* name) -> const char* {
    auto it = environment.find(name);
    // An unset variable gives null, not an empty text. The pointer belongs to the map, so it holds
    // only until the environment is next assigned or cleared.
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  RunnerArguments args;
  std::string error;
  environment = {{"QOR_TEST_FAIL_TABLE_OP", "3"},
                 {"QOR_TEST_FAIL_TABLE_OP_ID", "439"},
                 {"QOR_TEST_FAIL_TABLE_STATUS", "-77"},
                 {"QOR_TEST_FIXED_CLOCK", "1.5"},
                 {"QOR_TEST_CLOCK_STEP", "0.25"}};
  ASSERT_TRUE(read_test_hooks(lookup, &args, &error)) << error;
  EXPECT_EQ(args.fail_table_operation, 3);
  EXPECT_EQ(args.fail_table_operation_id, 439);
  EXPECT_EQ(args.fail_table_status, -77);
  // One variable fills two fields: the flag that the clock is fixed and the seconds it shows.
  EXPECT_TRUE(args.fixed_clock);
  // 1.5 and 0.25 have exact binary values, so plain equality is enough here.
  EXPECT_EQ(args.fixed_seconds, 1.5);
  EXPECT_EQ(args.clock_step, 0.25);

  // Fresh arguments, so that nothing from the reading above can pass for a default. With no
  // variable set the call still succeeds and leaves the hooks off.
  RunnerArguments unset;
  environment.clear();
  ASSERT_TRUE(read_test_hooks(lookup, &unset, &error));
  EXPECT_FALSE(unset.fixed_clock);
  EXPECT_EQ(unset.clock_step, 0.0);
  EXPECT_EQ(unset.fail_table_operation, 0);

  // Each value breaks a rule of its variable: an operation number of 0, an id that is too large, a
  // positive status where -77 was accepted above, a clock that is not a number, and steps that are
  // not above zero.
  const std::pair<const char*, const char*> refused[] = {{"QOR_TEST_FAIL_TABLE_OP", "0"},
                                                          {"QOR_TEST_FAIL_TABLE_OP_ID", "70000"},
                                                          {"QOR_TEST_FAIL_TABLE_STATUS", "5"},
                                                          {"QOR_TEST_FIXED_CLOCK", "soon"},
                                                          {"QOR_TEST_CLOCK_STEP", "0"},
                                                          {"QOR_TEST_CLOCK_STEP", "-1"}};
  for (const auto& [name, value] : refused) {
    // The variable is set alone, so a refusal can only come from it.
    environment = {{name, value}};
    RunnerArguments refused_args;
    // Cleared because the text is shared between rounds: the last two entries name the same
    // variable, and a message left from the first would satisfy the search for the second.
    error.clear();
    EXPECT_FALSE(read_test_hooks(lookup, &refused_args, &error)) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
}

}  // namespace
