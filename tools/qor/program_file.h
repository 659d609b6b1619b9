// Splitting a program file into global OPTIONS statements and procedure steps
// (PROC name options; statements... RUN; or QUIT; or the end of the file). Comments
// /* ... */ and "* ... ;" statements are dropped; quoted texts are kept whole. No other text is
// dropped: a statement that does not start with a word goes to its step, whose statement parser
// names it, or outside a step is an error item that names its first character.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ProgramItem {
  enum class Kind { options, step, error };
  Kind kind = Kind::error;
  int line = 0;
  std::string procedure;  // step: the procedure name, upper case; OPTIONS, or error: the statement's
                          // first word (OPTIONS, PROC, ...), empty for a comment or quoted text not closed
  std::string text;       // step: options of the PROC statement and the statements, each with ';'
  std::vector<int> statement_lines;  // step: the line of each statement of `text`, PROC's first;
                                     // error of a RUN or QUIT that keeps a step from running: its lines
  // step: the line and column (characters from 1) of the first character of each statement of
  // `text`; for the PROC statement, of its options
  std::vector<std::pair<int, int>> statement_starts;
  std::vector<std::string> statements;  // step: each statement of `text` without its ';', PROC's
                                        // options first
  std::vector<std::pair<std::string, std::string>> options;  // OPTIONS: name, value ("" for none)
  std::string message;    // error: what is wrong
};

// Splits `source` into items in program order. Errors (an unterminated comment or quoted
// text, a statement outside a step, a bad OPTIONS statement) are items of kind error.
std::vector<ProgramItem> split_program(const std::string& source);

// An output data set a step names: OUT= or DATA= of an OUTPUT statement, BLUP= of the PROC
// statement, as written (a quoted name without its quotes).
struct NamedOutput {
  std::string statement;  // OUTPUT, or the procedure's name for BLUP=
  int line = 0;           // the statement's line
  std::string name;
};

// The output data sets of a step, in statement order, found in its text so that the runner
// can check them before any step runs. A name the statement parser would not read as a
// data-set name (a number, an unbalanced parenthesis) is left to the step.
std::vector<NamedOutput> step_output_names(const ProgramItem& step);
