// Data-set and library names: the naming rule, one- and two-level names, and the failures
// that must stop before the file system (bad names, unknown libraries, missing files).

#include <gtest/gtest.h>

#include "dataset/input_data_set.h"
#include "test_support.h"

namespace qd = qor::host::dataset;

namespace {

TEST(Names, Rule) {
  struct Case { const char* name; bool valid; };
  // Length is tested on both sides of its limit: three runs of ten letters plus "ab" make 32
  // characters and pass, one more makes 33 and fails. The other refusals cover the empty name, a
  // leading digit, and characters outside ASCII letters, digits and underscore.
  const Case cases[] = {
      {"a", true}, {"_", true}, {"A1_b", true}, {"abcdefghijabcdefghijabcdefghijab", true},
      {"abcdefghijabcdefghijabcdefghijabc", false}, {"", false}, {"1a", false}, {"a b", false},
      {"a/b", false}, {"..", false}, {"a.b", false}, {"é", false}, {"a-b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qd::is_valid_name(c.name), c.valid) << c.name;
}

TEST(Names, OpenRefusals) {
  struct Case { const char* text; qd::DataSetMessage message; std::vector<std::string> args; };
  // The expected arguments pin down the parsing order. Text splits at the first dot, so
  // "OTHER.x.y" gives member "x.y" and ".." gives an empty library. The library part is judged
  // before the member: "../etc/passwd" is bad in both, yet reports the library. A malformed
  // library is echoed as typed ("9lib"), while a well-formed but unassigned one comes back in
  // upper case ("NOLIB").
  const Case cases[] = {
      {"../etc/passwd", qd::DataSetMessage::kBadLibraryName, {""}},
      {"a/b", qd::DataSetMessage::kBadMemberName, {"a/b"}},
      {"..", qd::DataSetMessage::kBadLibraryName, {""}},
      {"lib.", qd::DataSetMessage::kBadMemberName, {""}},
      {"OTHER.x.y", qd::DataSetMessage::kBadMemberName, {"x.y"}},
      {"9lib.x", qd::DataSetMessage::kBadLibraryName, {"9lib"}},
      {"nolib.types", qd::DataSetMessage::kUnknownLibrary, {"NOLIB"}},
  };
  for (const Case& c : cases) {
    // A new null pointer for each case, so the last check shows that a refusal hands back no data
    // set.
    std::unique_ptr<qd::InputDataSet> ds;
    const auto status = qd::open_input_data_set(dataset_test::fixture_libraries(), c.text, ds);
    EXPECT_EQ(status.message, c.message) << c.text;
    EXPECT_EQ(status.args, c.args) << c.text;
    EXPECT_EQ(ds, nullptr) << c.text;
  }
}

TEST(Names, MissingFileNamesTheDataSet) {
  std::unique_ptr<qd::InputDataSet> ds;
  const auto status = qd::open_input_data_set(dataset_test::fixture_libraries(), "nosuch", ds);
  EXPECT_EQ(status.message, qd::DataSetMessage::kMissingFile);
  // Asserted rather than expected, because the next line indexes the first argument. Any further
  // arguments are left unchecked.
  ASSERT_FALSE(status.args.empty());
  EXPECT_EQ(status.args[0], "nosuch");
}

TEST(Names, TwoLevelNameFindsTheLibraryWithoutLetterCase) {
  std::unique_ptr<qd::InputDataSet> ds;
  ASSERT_TRUE(qd::open_input_data_set(dataset_test::fixture_libraries(), "other.extra", ds).ok());
  // The library part is shown in upper case, while the member keeps the case it was typed in.
  EXPECT_EQ(ds->display_name, "OTHER.extra");
  EXPECT_EQ(ds->table.rows, 1);
}

TEST(Names, LibraryArgument) {
  qd::LibraryRegistry libraries;
  EXPECT_TRUE(libraries.assign_from_argument("mine=/tmp").ok());
  EXPECT_EQ(libraries.assign_from_argument("no-equals").message, qd::DataSetMessage::kBadLibraryName);
  EXPECT_EQ(libraries.assign_from_argument("x/y=/tmp").message, qd::DataSetMessage::kBadLibraryName);
  std::filesystem::path path;
  // Assigned as "mine" but found as "MINE". Resolving succeeds even when no such file exists,
  // since it only works out the path.
  ASSERT_TRUE(libraries.resolve({"MINE", "m1"}, path).ok());
  EXPECT_EQ(path, std::filesystem::path("/tmp/m1.csv"));
  // A one-level name without a default library says how to assign one.
  const qd::DataSetStatus none = libraries.resolve({"", "m1"}, path);
  EXPECT_EQ(none.message, qd::DataSetMessage::kNoDefaultLibrary);
  EXPECT_EQ(none.args, std::vector<std::string>{"m1"});
  // With no default folder set, WORK gives the same message as a one-level name, not the
  // unknown-library one.
  EXPECT_EQ(libraries.resolve({"WORK", "m1"}, path).message, qd::DataSetMessage::kNoDefaultLibrary);
}

// WORK, the name the listings give the default library, names it in any letter case, unless
// --lib gives WORK a folder of its own.
TEST(Names, WorkIsTheDefaultLibrary) {
  qd::LibraryRegistry libraries;
  libraries.set_default("/data");
  std::filesystem::path path;
  for (const char* text : {"WORK.sleep", "work.sleep", "sleep"}) {
    qd::DataSetName name;
    ASSERT_TRUE(qd::parse_data_set_name(text, name).ok()) << text;
    ASSERT_TRUE(libraries.resolve(name, path).ok()) << text;
    EXPECT_EQ(path, std::filesystem::path("/data/sleep.csv")) << text;
  }
  // WORK must match as a whole name, so a longer name starting with it does not fall back to the
  // default folder.
  EXPECT_EQ(libraries.resolve({"WORKS", "sleep"}, path).message, qd::DataSetMessage::kUnknownLibrary);
  // This has to follow the loop above: once WORK has its own folder, it no longer leads to /data.
  ASSERT_TRUE(libraries.assign("Work", "/elsewhere").ok());
  ASSERT_TRUE(libraries.resolve({"WORK", "sleep"}, path).ok());
  EXPECT_EQ(path, std::filesystem::path("/elsewhere/sleep.csv"));
}

}  // namespace

namespace {

TEST(Names, MemberFilesAreFoundWithoutLetterCase) {
  dataset_test::ScratchFolder folder;
  folder.write("Growth.csv", "x\n1\n");
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  for (const char* name : {"growth", "GROWTH", "Growth"}) {
    std::filesystem::path path;
    ASSERT_TRUE(libraries.resolve({"", name}, path).ok()) << name;
    // The path must carry the spelling found on disk, not the one asked for, so "growth" still
    // yields Growth.csv.
    EXPECT_EQ(path, folder.path() / "Growth.csv") << name;
  }
  std::filesystem::path path;
  ASSERT_TRUE(libraries.resolve({"", "other"}, path).ok());
  EXPECT_EQ(path, folder.path() / "other.csv");  // a new member keeps the name as given
}

}  // namespace
