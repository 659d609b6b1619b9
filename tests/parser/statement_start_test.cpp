// Text before a statement's keyword, through the runner's splitter and the module's statement
// parser: a blank pasted from a web page (U+00A0, U+200B, U+FEFF) leaves the program as it
// reads with ASCII blanks; any other character is named in an ERROR, as itself and as its code
// point, with its line and column, and the step fails. No statement is dropped in silence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/module_globals.h"
#include "program_file.h"
#include "qor/host/host.h"
#include "qor/host/parser/parser_service.h"

namespace {

// What the program gives: its statement nodes as parsed, its log and error items, and the
// worst step status (a step ends right after its statements are parsed).
struct Parsed {
  std::string dump;
  std::string messages;
  int status = 0;
};

class ParseOnly {
 public:
  ParseOnly() {
    neighbours_ = default_procedure_neighbours();
    neighbours_.create_output_manager = [](GroupWork&, void*) { return 0; };
    neighbours_.close_output_manager = [](const GroupWork&) { return 0; };
    set_procedure_neighbours(&neighbours_);
    dir_ = std::filesystem::temp_directory_path() / ("qor_statement_start_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "trial.csv") << "y,a,b,w\n2.5,2,1,2\n3.1,1,1,1\n1.5,1,2,1\n4.2,2,2,3\n";
  }
  ~ParseOnly() {
    set_procedure_neighbours(nullptr);
    std::filesystem::remove_all(dir_);
  }

  Parsed run(const std::string& program) {
    Parsed out;
    std::ostringstream log, dump;
    HostConfig config;
    config.data_dir = dir_.string();
    config.log = &log;
    std::string error;
    HostRuntime* runtime = host_create_runtime(config, &error);
    if (runtime == nullptr) {
      ADD_FAILURE() << error;
      return out;
    }
    install_module_globals(host_interface(runtime), nullptr);
    qor::host::host_set_statement_dump(&dump);
    for (const ProgramItem& item : split_program(program)) {
      if (item.kind == ProgramItem::Kind::error) {
        out.messages += "ERROR: " + item.message + "\n";
        out.status = std::max(out.status, 2000);
      }
      if (item.kind != ProgramItem::Kind::step) continue;
      const StepResult r = host_run_step(
          runtime, HostStep{item.procedure, item.text, item.line, item.statement_lines, item.statement_starts}, &run_procedure);
      out.status = std::max(out.status, r.status);
    }
    qor::host::host_set_statement_dump(nullptr);
    host_destroy_runtime(runtime);
    out.dump = dump.str();
    out.messages += log.str();
    return out;
  }

 private:
  ProcedureNeighbours neighbours_;
  std::filesystem::path dir_;
};

// A program with every statement in order; `@` marks where the character goes, before the
// keyword of the statement under test, in column 3 of line 4 (column 1 of line 1 for PROC and
// OPTIONS, which stand outside a step).
struct StatementCase {
  const char* keyword;
  const char* program;
};

const StatementCase kStatements[] = {
    {"PROC", "@proc tovarin data=trial;\n  class a;\n  model y = a;\nrun;\n"},
    {"OPTIONS", "@options threads;\nproc tovarin data=trial;\n  class a;\n  model y = a;\nrun;\n"},
    {"BY", "proc tovarin data=trial;\n  class a;\n  weight w;\n  @by b;\n  model y = a;\nrun;\n"},
    {"CLASS", "proc tovarin data=trial;\n  by b;\n  weight w;\n  @class a;\n  model y = a;\nrun;\n"},
    {"ID", "proc tovarin data=trial;\n  class a;\n  weight w;\n  @id b;\n  model y = a;\nrun;\n"},
    {"WEIGHT", "proc tovarin data=trial;\n  class a;\n  id b;\n  @weight w;\n  model y = a;\nrun;\n"},
    {"EFFECT", "proc tovarin data=trial;\n  class a;\n  id b;\n  @effect p = polynomial(b / degree=2);\n  model y = p;\nrun;\n"},
    {"MODEL", "proc tovarin data=trial;\n  class a;\n  id b;\n  @model y = a;\nrun;\n"},
    {"RANDOM", "proc tovarin data=trial;\n  class a b;\n  model y = a;\n  @random b;\nrun;\n"},
    {"REPEATED", "proc tovarin data=trial;\n  class a b;\n  model y = a;\n  @repeated a / subject=b;\nrun;\n"},
    {"TEST", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @test a;\nrun;\n"},
    {"LSMEANS", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @lsmeans a;\nrun;\n"},
    {"ESTIMATE", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @estimate 'e' a 1 -1;\nrun;\n"},
    {"CONTRAST", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @contrast 'c' a 1 -1;\nrun;\n"},
    {"PARMS", "proc tovarin data=trial;\n  class a b;\n  model y = a;\n  @parms (1) (1);\n  random b;\nrun;\n"},
    {"OUTPUT", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @output out=o pred;\nrun;\n"},
    {"PERFORMANCE", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @performance details;\nrun;\n"},
    {"NLOPTIONS", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @nloptions technique=newrap;\nrun;\n"},
    {"RUN", "proc tovarin data=trial;\n  class a;\n  model y = a;\n  @run;\n"},
};

// The characters, each with how the message names it and what it adds; a blank is read as one.
struct CharacterCase {
  const char* name;
  const char* text;   // what stands before the keyword
  const char* named;  // the message's naming of its first character; null for a blank
  const char* fix;    // the end of the message after "cannot start a statement"
};

const char kComments[] = ": comments are written /* ... */ or * ... ; here.";

const CharacterCase kCharacters[] = {
    {"no_break_space", "\xC2\xA0", nullptr, nullptr},
    {"zero_width_space", "\xE2\x80\x8B", nullptr, nullptr},
    {"byte_order_mark", "\xEF\xBB\xBF", nullptr, nullptr},
    {"hash", "# ", "The character \"#\" (U+0023)", kComments},
    {"two_slashes", "// ", "The character \"/\" (U+002F)", kComments},
    {"slash", "/", "The character \"/\" (U+002F)", "."},
    {"at", "@", "The character \"@\" (U+0040)", "."},
    {"comma", ",", "The character \",\" (U+002C)", "."},
    {"quoted_text", "'note' ", "The character \"'\" (U+0027)", "."},
    {"byte_0x80", "\x80", "The byte 0x80, which starts no UTF-8 character,",
     ": a program is read as UTF-8 text, so save the file in that encoding."},
    {"control_0x01", "\x01", "The character \"\\x01\" (U+0001)", "."},
    {"percent", "%", "The character \"%\" (U+0025)", "."},
    {"ampersand", "&", "The character \"&\" (U+0026)", "."},
    {"parenthesis", "(", "The character \"(\" (U+0028)", "."},
    {"exclamation", "!", "The character \"!\" (U+0021)", "."},
    {"equals", "=", "The character \"=\" (U+003D)", "."},
    {"minus", "-", "The character \"-\" (U+002D)", "."},
    {"period", ".", "The character \".\" (U+002E)", "."},
    {"dollar", "$", "The character \"$\" (U+0024)", "."},
    {"curly_quote", "\xE2\x80\x9C", "The character \"\xE2\x80\x9C\" (U+201C)", ": use a straight quote ' or \"."},
};

std::string with(const char* program, const std::string& text) {
  std::string out = program;
  out.replace(out.find('@'), 1, text);
  return out;
}

TEST(StatementStart, EveryCharacterBeforeEveryStatementIsReadOrNamed) {
  ParseOnly parse;
  for (const StatementCase& statement : kStatements) {
    const Parsed plain = parse.run(with(statement.program, ""));
    ASSERT_EQ(plain.status, 0) << statement.keyword << "\n" << plain.messages;
    const bool outside = std::string(statement.keyword) == "PROC" || std::string(statement.keyword) == "OPTIONS";
    const std::string where = outside ? " at line 1, column 1" : " at line 4, column 3";
    for (const CharacterCase& c : kCharacters) {
      SCOPED_TRACE(std::string(statement.keyword) + " after " + c.name);
      const Parsed got = parse.run(with(statement.program, c.text));
      if (c.named == nullptr) {
        EXPECT_EQ(got.status, 0) << got.messages;
        EXPECT_EQ(got.dump, plain.dump);
        EXPECT_EQ(got.messages, plain.messages);
        continue;
      }
      EXPECT_NE(got.status, 0) << got.messages;
      const std::string message = "ERROR: " + std::string(c.named) + where + " cannot start a statement" + c.fix + "\n";
      EXPECT_NE(got.messages.find(message), std::string::npos) << message << got.messages;
    }
  }
}

// A character that the language has no use for, inside a statement, is named as itself, by its
// code point and where it stands; a typographic quote or minus says what to write instead.
TEST(StatementStart, CharacterInsideAStatementIsNamedWhereItStands) {
  ParseOnly parse;
  const std::pair<const char*, const char*> cases[] = {
      {"proc tovarin data=trial;\n  class a;\n  model y = a;\n  estimate \xE2\x80\x98" "e\xE2\x80\x99 a 1 -1;\nrun;\n",
       "ERROR: line 4: The character \"\xE2\x80\x98\" (U+2018) at line 4, column 12 is not valid in the ESTIMATE "
       "statement: use a straight quote ' or \".\n"},
      {"proc tovarin data=trial;\n  class a;\n  model y = a;\n  estimate 'e' a 1\n    \xE2\x88\x92" "1;\nrun;\n",
       "ERROR: line 4: The character \"\xE2\x88\x92\" (U+2212) at line 5, column 5 is not valid in the ESTIMATE "
       "statement: use an ASCII hyphen-minus -.\n"},
      {"proc tovarin data=trial\n     namelen=30 \xC2\xA7;\n  class a;\n  model y = a;\nrun;\n",
       "ERROR: line 1: The character \"\xC2\xA7\" (U+00A7) at line 2, column 17 is not valid in the TOVARIN "
       "statement.\n"},
      {"proc tovarin data=trial;\n  class a;\n  model y = a /* \xC3\xA9 */ % b;\nrun;\n",
       "ERROR: line 3: The character \"%\" (U+0025) at line 3, column 23 is not valid in the MODEL statement.\n"},
  };
  for (const auto& [program, message] : cases) {
    SCOPED_TRACE(program);
    const Parsed got = parse.run(program);
    EXPECT_EQ(got.status, 2000) << got.messages;
    EXPECT_NE(got.messages.find(message), std::string::npos) << message << got.messages;
  }
}

}  // namespace
