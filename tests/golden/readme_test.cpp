// The commands the README shows run as it says: every indented line that starts with "$ " is
// run from the source folder (build/bin/qor is the built runner), and its standard output is
// compared with the lines that follow it in the README, up to a line "..." when the README
// shows only the start: words exactly, numbers within the rounding of another CPU or BLAS
// kernel (tolerant_text.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tolerant_text.h"
#include "reports/capture_command.h"

namespace {

const std::string kSource = QOR_SOURCE_DIR;

struct ShownCommand {
  int line = 0;             // line of the command in the README
  std::string command;      // after "$ "
  std::string output;       // the lines shown after it
  bool only_the_start = false;  // the shown output ends with "..."
};

// The "$ " blocks of a Markdown text: indented code blocks (4 spaces), a blank line inside a
// block belongs to it, and the block ends at the first line that is not indented.
std::vector<ShownCommand> shown_commands(const std::string& markdown) {
  std::vector<std::string> lines;
  std::istringstream in(markdown);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<ShownCommand> commands;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("    $ ", 0) != 0) continue;
    ShownCommand c;
    c.line = static_cast<int>(i + 1);
    c.command = lines[i].substr(6);
    std::vector<std::string> shown;
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (!lines[k].empty() && lines[k].rfind("    ", 0) != 0) break;
      if (lines[k].rfind("    $ ", 0) == 0) break;
      shown.push_back(lines[k].size() >= 4 ? lines[k].substr(4) : std::string());
    }
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    if (!shown.empty() && shown.back() == "...") {
      c.only_the_start = true;
      shown.pop_back();
    }
    for (const std::string& s : shown) c.output += s + "\n";
    commands.push_back(c);
  }
  return commands;
}

std::string run_from_source(std::string command) {
  const std::string runner = "build/bin/qor";
  if (command.rfind(runner, 0) == 0) command = std::string(QOR_RUNNER_PATH) + command.substr(runner.size());
  const std::string line = "cd " + kSource + " && QOR_TEST_FIXED_CLOCK=0 " + command + " 2>/dev/null";
  return capture_command(line).output;
}

// The first `count` lines of `text`.
std::string first_lines(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < count && at != std::string::npos; ++k) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(Readme, ShownCommandsPrintWhatTheReadmeShows) {
  std::ifstream in(kSource + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<ShownCommand> commands = shown_commands(text.str());
  ASSERT_GE(commands.size(), 2U) << "the README shows no command to check";
  for (const ShownCommand& c : commands) {
    SCOPED_TRACE("README.md line " + std::to_string(c.line) + ": $ " + c.command);
    ASSERT_FALSE(c.output.empty()) << "no output shown";
    std::string actual = run_from_source(c.command);
    const std::size_t shown_lines = static_cast<std::size_t>(std::count(c.output.begin(), c.output.end(), '\n'));
    if (c.only_the_start) actual = first_lines(actual, shown_lines);
    EXPECT_EQ(qor::testing::compare_listing(actual, c.output), "") << actual;
  }
}

// The block reader: a command, its output with a blank line inside, the "..." mark, and the
// end of the block at unindented text; a changed word in the output is a difference.
TEST(Readme, BlocksAreReadAsTheReaderSeesThem) {
  const std::string markdown =
      "Text\n\n    $ build/bin/qor run a.qor\n    Table\n\n    x  1.5\n    ...\n\nMore text\n    $ true\n    done\n";
  const std::vector<ShownCommand> commands = shown_commands(markdown);
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].line, 3);
  EXPECT_EQ(commands[0].command, "build/bin/qor run a.qor");
  EXPECT_EQ(commands[0].output, "Table\n\nx  1.5\n");
  EXPECT_TRUE(commands[0].only_the_start);
  EXPECT_EQ(commands[1].output, "done\n");
  EXPECT_FALSE(commands[1].only_the_start);
  EXPECT_EQ(qor::testing::compare_listing("Table\n\nx  1.5000000001\n", commands[0].output), "");
  EXPECT_NE(qor::testing::compare_listing("Tables\n\nx  1.5\n", commands[0].output), "");
}

}  // namespace
