// The runner end to end: the Number of Observations table and the log note show the data
// pass's counts for small programs, with BY groups, WEIGHT and missing values; the counts
// are worked out by hand from the status rules. Runs bin/qor of the build tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>
#include "reports/capture_command.h"

namespace {

std::string run_program(const std::string& csv, const std::string& statements) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("datapass_runner_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "obs.csv") << csv;
  std::ofstream(folder / "program.qor") << "proc tovarin data=obs;\n" << statements << "\nrun;\n";
  const std::string command = std::string(QOR_BUILD_DIR) + "/bin/qor run " + (folder / "program.qor").string() +
                              " --data " + folder.string() + " 2>&1";
  const std::string output = capture_command(command).output;
  std::filesystem::remove_all(folder);
  return output;
}

// The "Number of Observations Used" counts of a run's listing, one per BY group in order.
std::vector<int> used_counts(const std::string& output) {
  static const std::regex used("Number of Observations Used +([0-9]+)");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), used); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1].str()));
  }
  return out;
}

// Every "not used" note of a run, with its count and the sum of its reasons' counts.
struct UnusedNote {
  std::string text;
  long long count = 0;
  long long reasons = 0;
};

std::vector<UnusedNote> unused_notes(const std::string& output) {
  static const std::regex note("NOTE: ([0-9]+) observations are not used:([^\n]*)");
  static const std::regex reason("[:,] ([0-9]+) with ");
  std::vector<UnusedNote> out;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), note); it != std::sregex_iterator(); ++it) {
    UnusedNote n;
    n.text = (*it)[0].str();
    n.count = std::stoll((*it)[1].str());
    const std::string tail = ":" + (*it)[2].str();
    for (auto r = std::sregex_iterator(tail.begin(), tail.end(), reason); r != std::sregex_iterator(); ++r) {
      n.reasons += std::stoll((*r)[1].str());
    }
    out.push_back(n);
  }
  return out;
}

std::string counts(int read, int used) {
  return "Number of Observations Read  " + std::to_string(read) + "\nNumber of Observations Used  " +
         std::to_string(used) + "\n";
}

TEST(RunnerCounts, TableAndNoteShowTheObservationsUsed) {
  const std::string data =
      "g,a,x,y,w\n1,p,1,3,1\n1,q,2,.,1\n1,p,.,4,1\n1,q,1,2,0\n1,p,3,5,1\n1,q,2,6,.\n"
      "2,p,1,.,1\n2,q,2,.,1\n";
  struct Case {
    const char* what;
    const char* statements;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Level q of a occurs only on rows without a usable response or weight: it gets no
      // column, and those rows (with the row missing x) have no place in the design. Each row
      // counts once, under the first of its reasons in the note's order: the response, the
      // product of x, then the weight, before the level without a column.
      {"weighted, one group", "class a;\nmodel y = a x;\nweight w;",
       {"NOTE: 6 observations are not used: 3 with a missing response, "
        "1 with a missing covariate product in a fixed effect, 1 with a weight that is not positive, "
        "1 with a missing weight.\n", counts(8, 2)}},
      {"without WEIGHT the weights do not count", "class a;\nmodel y = a x;",
       {"NOTE: 4 observations are not used: 3 with a missing response, "
        "1 with a missing covariate product in a fixed effect.\n", counts(8, 4)}},
      // No effect at all: the records carry no entries, only the response decides.
      {"no effect", "model y = / noint;",
       {"NOTE: 3 observations are not used: 3 with a missing response.", counts(8, 5)}},
      // The second group has no response at all: nothing is used there.
      {"by groups", "by g;\nclass a;\nmodel y = a;",
       {"NOTE: 1 observations are not used: 1 with a missing response.", counts(6, 5)}},
  };
  for (const Case& c : cases) {
    const std::string output = run_program(data, c.statements);
    for (const UnusedNote& n : unused_notes(output)) EXPECT_EQ(n.reasons, n.count) << c.what << ": " << n.text;
    std::size_t at = 0;
    for (const std::string& fragment : c.expected) {
      const std::size_t found = output.find(fragment, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << fragment << "\n" << output;
      if (found != std::string::npos) at = found;
    }
  }
}

// The ten rows: b is blank on rows 2 and 3, where only the MULTIMEMBER effect m reads
// it (and m keeps a's level there). A row is used when every effect of the model can place it,
// so RANDOM, SUBJECT=, GROUP= and REPEATED statements that do not name b leave all ten rows in
// use; one that names b drops rows 2 and 3, and the note says why. The counts are worked out
// by hand from the blanks.
const char* const kTeamRows =
    "a,b,s,x,y\np,q,1,1,2\nq,,1,2,3\np,,2,3,3.5\np,q,2,4,6\nq,p,3,5,4\n"
    "p,q,3,6,7\np,p,4,7,8\nq,q,4,8,7\nq,p,5,9,7.5\np,q,5,10,9\n";
// The same rows with t, the two periods of each subject.
const char* const kTeamPeriods =
    "a,b,s,t,x,y\np,q,1,1,1,2\nq,,1,2,2,3\np,,2,1,3,3.5\np,q,2,2,4,6\nq,p,3,1,5,4\n"
    "p,q,3,2,6,7\np,p,4,1,7,8\nq,q,4,2,8,7\nq,p,5,1,9,7.5\np,q,5,2,10,9\n";
// The same rows in two BY groups of five, with b blank on row 8 too.
const char* const kTeamGroups =
    "g,a,b,s,x,y\n1,p,q,1,1,2\n1,q,,1,2,3\n1,p,,2,3,3.5\n1,p,q,2,4,6\n1,q,p,3,5,4\n"
    "2,p,q,3,6,7\n2,p,p,4,7,8\n2,q,,4,8,7\n2,q,p,5,9,7.5\n2,p,q,5,10,9\n";
// The ten rows with s blank on row 5: no fixed effect reads s.
const char* const kBlankSubject =
    "a,b,s,x,y\np,q,1,1,2\nq,,1,2,3\np,,2,3,3.5\np,q,2,4,6\nq,p,,5,4\n"
    "p,q,3,6,7\np,p,4,7,8\nq,q,4,8,7\nq,p,5,9,7.5\np,q,5,10,9\n";
// The ten rows with both members blank on row 3: m has no member there.
const char* const kNoMember =
    "a,b,s,x,y\np,q,1,1,2\nq,,1,2,3\n,,2,3,3.5\np,q,2,4,6\nq,p,3,5,4\n"
    "p,q,3,6,7\np,p,4,7,8\nq,q,4,8,7\nq,p,5,9,7.5\np,q,5,10,9\n";

// Three groups g of periods t; group 2 has no period 2, so its period 3 has no row one period
// back: the LAG effect l of a has no value there.
const char* const kPanelRows =
    "g,t,a,x,y\n1,1,p,1,2\n1,2,q,2,3\n1,3,p,3,4\n2,1,q,4,3\n2,3,p,5,6\n2,4,q,6,5\n"
    "3,1,p,7,8\n3,2,q,8,7\n3,3,q,9,9\n";

TEST(RunnerCounts, RowsUsedDependOnlyOnTheVariablesTheModelReads) {
  const std::string mm = "class a b s;\neffect m = mm(a b);\nmodel y = m x;\n";
  const std::string lag = "class g t a;\neffect l = lag(a / nlag=1 within=g period=t);\n";
  // The note names the variables whose value is missing there.
  const std::string two = "2 observations are not used: 2 with a missing value or an unknown level of b in every design.";
  const std::string one = "1 observations are not used: 1 with a missing value or an unknown level of s in every design.";
  const std::string none = "1 observations are not used: 1 with a missing value or an unknown level of a or b in every "
                           "design.";
  const std::string lagged = "1 observations are not used: 1 with a missing value or an unknown level in every design.";
  struct Case {
    const char* what;
    const char* data;
    std::string statements;
    std::vector<int> used;  // per BY group
    std::string note;       // the "not used" note's text after "NOTE: ", or empty for no note
  };
  const Case cases[] = {
      {"MULTIMEMBER alone", kTeamRows, mm, {10}, ""},
      {"RANDOM s", kTeamRows, mm + "random s;", {10}, ""},
      {"RANDOM s m", kTeamRows, mm + "random s m;", {10}, ""},
      {"SUBJECT=s", kTeamRows, mm + "random intercept / subject=s;", {10}, ""},
      {"SUBJECT=s GROUP=a", kTeamRows, mm + "random x / subject=s group=a;", {10}, ""},
      {"two RANDOM statements", kTeamRows, mm + "random s;\nrandom intercept / subject=a;", {10}, ""},
      {"RANDOM b names the blank variable", kTeamRows, mm + "random b;", {8}, two},
      {"GROUP=b names the blank variable", kTeamRows, mm + "random intercept / subject=s group=b;", {8}, two},
      {"b in the fixed effects too", kTeamRows, "class a b s;\neffect m = mm(a b);\nmodel y = m b x;\nrandom s;",
       {8}, two},
      {"REPEATED SUBJECT=s", kTeamPeriods, "class a b s t;\neffect m = mm(a b);\nmodel y = m x;\nrepeated t / subject=s;",
       {10}, ""},
      {"RANDOM and REPEATED SUBJECT=s", kTeamPeriods,
       "class a b s t;\neffect m = mm(a b);\nmodel y = m x;\nrandom intercept / subject=s;\nrepeated t / subject=s;",
       {10}, ""},
      {"BY groups, RANDOM s", kTeamGroups, "by g;\n" + mm + "random s;", {5, 5}, ""},
      {"BY groups, SUBJECT=s", kTeamGroups, "by g;\n" + mm + "random intercept / subject=s;", {5, 5}, ""},
      // s blank: no fixed effect reads it, every RANDOM, SUBJECT= and GROUP= effect of s does.
      {"blank s, no RANDOM", kBlankSubject, mm, {10}, ""},
      {"blank s, RANDOM s", kBlankSubject, mm + "random s;", {9}, one},
      {"blank s, SUBJECT=s", kBlankSubject, mm + "random intercept / subject=s;", {9}, one},
      {"blank s, GROUP=s", kBlankSubject, mm + "random intercept / subject=a group=s;", {9}, one},
      // A row without any member has no value of m (unless NOEFFECT gives it a zero row).
      {"no member", kNoMember, mm, {9}, none},
      {"no member, RANDOM s", kNoMember, mm + "random s;", {9}, none},
      {"no member, SUBJECT=s", kNoMember, mm + "random intercept / subject=s;", {9}, none},
      {"no member, NOEFFECT", kNoMember, "class a b s;\neffect m = mm(a b / noeffect);\nmodel y = m x;\n", {10}, ""},
      {"no member, NOEFFECT, RANDOM s", kNoMember,
       "class a b s;\neffect m = mm(a b / noeffect);\nmodel y = m x;\nrandom s;", {10}, ""},
      // The row without a lagged row: the note names the part of the model without a place
      // for it, or "every design" when that part is the whole model; no value is missing.
      {"LAG, fixed part alone", kPanelRows, lag + "model y = l x;", {8}, lagged},
      {"LAG in the fixed part, SUBJECT=g", kPanelRows, lag + "model y = l x;\nrandom intercept / subject=g;", {8},
       "1 observations are not used: 1 with a missing value or an unknown level in a fixed effect."},
      {"LAG in the RANDOM part", kPanelRows, lag + "model y = x;\nrandom l;", {8},
       "1 observations are not used: 1 with a missing value or an unknown level in a RANDOM effect."},
  };
  for (const Case& c : cases) {
    const std::string output = run_program(c.data, c.statements);
    EXPECT_EQ(used_counts(output), c.used) << c.what << "\n" << output;
    const std::vector<UnusedNote> notes = unused_notes(output);
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty()) << c.what << ": " << notes.front().text;
      continue;
    }
    EXPECT_EQ(notes.size(), 1u) << c.what << "\n" << output;
    if (notes.size() != 1) continue;
    EXPECT_EQ(notes[0].text, "NOTE: " + c.note) << c.what;
    EXPECT_EQ(notes[0].reasons, notes[0].count) << c.what;
  }
}

// Row 5 lacks c, which no effect reads, and holds the only r of the member b: the row is used,
// so its r is a level of m too (columns: Intercept, m's p, q and r, x), with or without RANDOM.
TEST(RunnerCounts, AUsedRowGivesItsMemberLevels) {
  const char* const data =
      "a,b,c,s,x,y\np,q,u,1,1,2\nq,,u,1,2,3\np,,v,2,3,3.5\np,q,v,2,4,6\nq,r,,3,5,4\n"
      "p,q,u,3,6,7\np,p,v,4,7,8\nq,q,u,4,8,7\nq,p,v,5,9,7.5\np,q,u,5,10,9\n";
  const std::string mm = "class a b c s;\neffect m = mm(a b);\nmodel y = m x;\n";
  static const std::regex columns("Columns in X +([0-9]+)");
  for (const std::string& statements : {mm, mm + "random s;"}) {
    const std::string output = run_program(data, statements);
    EXPECT_EQ(used_counts(output), std::vector<int>{10}) << statements << "\n" << output;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(output, found, columns)) << statements << "\n" << output;
    EXPECT_EQ(found[1].str(), "5") << statements;
  }
}

}  // namespace
