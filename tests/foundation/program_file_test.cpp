// The program-file splitter and the runner's command line: steps, comments, quoted texts,
// OPTIONS statements, and the errors a user can make in them.
#include <gtest/gtest.h>

#include "command_line.h"
#include "program_file.h"

namespace {

// A compact picture of the items: "S(NAME@line:text)", "O(name=value,...)", "E(line)".
std::string describe(const std::vector<ProgramItem>& items) {
  std::string out;
  for (const ProgramItem& it : items) {
    if (!out.empty()) out += " ";
    switch (it.kind) {
      case ProgramItem::Kind::step:
        out += "S(" + it.procedure + "@" + std::to_string(it.line) + ":" + it.text + ")";
        break;
      case ProgramItem::Kind::options: {
        out += "O(";
        for (std::size_t i = 0; i < it.options.size(); ++i) {
          out += (i ? "," : "") + it.options[i].first;
          if (!it.options[i].second.empty()) out += "=" + it.options[i].second;
        }
        out += ")";
        break;
      }
      case ProgramItem::Kind::error: out += "E(" + std::to_string(it.line) + ")"; break;
    }
  }
  return out;
}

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
};

class SplitProgram : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitProgram, SplitsIntoItems) { EXPECT_EQ(describe(split_program(GetParam().source)), GetParam().items); }

INSTANTIATE_TEST_SUITE_P(Cases, SplitProgram, ::testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommandCase {
  const char* name;
  std::vector<const char*> argv;
  bool ok;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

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
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, AcceptsOrRefuses) {
  std::vector<char*> argv;
  for (const char* a : GetParam().argv) argv.push_back(const_cast<char*>(a));
  RunnerArguments args;
  std::string error;
  EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &args, &error), GetParam().ok) << error;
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
  ASSERT_TRUE(parse_command_line(15, const_cast<char**>(argv), &args, &error));
  EXPECT_EQ(args.data_dir, "d");
  ASSERT_EQ(args.libraries.size(), 2u);
  EXPECT_EQ(args.libraries[1], (std::pair<std::string, std::string>{"B", "y"}));
  EXPECT_EQ(args.options[0], (std::pair<std::string, std::string>{"CPUCOUNT", "2"}));
  EXPECT_EQ(args.json_path, "o.json");
  EXPECT_EQ(args.html_path, "o.html");
}

}  // namespace
