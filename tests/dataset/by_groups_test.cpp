// BY groups: ascending, DESCENDING and NOTSORTED grouping, the error that names the first row
// out of order, and passes that always restart at the first row of the current group.

#include <gtest/gtest.h>

#include "dataset/csv_reader.h"
#include "dataset/input_data_set.h"
#include "qor/abi/missing_value.h"
#include "test_support.h"

namespace qd = qor::host::dataset;

namespace {

// A failed open is recorded by EXPECT and not ASSERT, because an ASSERT can only stand in a
// function that returns void.
std::unique_ptr<qd::InputDataSet> open_fixture(const char* name) {
  std::unique_ptr<qd::InputDataSet> ds;
  EXPECT_TRUE(qd::open_input_data_set(dataset_test::fixture_libraries(), name, ds).ok());
  return ds;
}

// The y values of the rows of the current group, read through one pass.
std::vector<double> read_group(qd::InputDataSet& ds) {
  // Reads on from the current position until read_next_row returns null at the group's end. It
  // never calls begin_pass, so the caller decides where reading starts.
  std::vector<double> ys;
  const int y = ds.table.find("y");
  while (qd::RowCursor* row = qd::read_next_row(ds)) ys.push_back(ds.table.columns[y].number(row->row));
  return ys;
}

TEST(ByGroups, GroupingAndOrderErrors) {
  using By = std::vector<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    // Each pair is a name and its DESCENDING flag. Names match in any letter case: "G" finds g,
    // and the error reports the column's own spelling.
    By by;
    bool notsorted;
    // Zero-based first rows, closed by the row count: {0, 3, 4, 6} means rows 0-2, row 3 and rows
    // 4-5.
    std::vector<std::int64_t> starts;  // empty: the order error below
    // Data set, row and variable. The row counts from 1, so "3" is the row at index 2, where h
    // falls while g stays the same; with h descending that same row simply starts a group.
    std::vector<std::string> error_args;
  };
  const Case cases[] = {
      {"none", {}, false, {0, 6}, {}},
      {"g", {{"g", false}}, false, {0, 3, 4, 6}, {}},
      {"g, h descending", {{"g", false}, {"h", true}}, false, {0, 2, 3, 4, 6}, {}},
      {"h ascending breaks at row 3", {{"h", false}}, false, {}, {"by_sorted", "3", "h"}},
      {"g descending breaks at row 4", {{"G", true}}, false, {}, {"by_sorted", "4", "g"}},
      {"g, h ascending breaks at row 3", {{"g", false}, {"h", false}}, false, {}, {"by_sorted", "3", "h"}},
      {"h notsorted", {{"h", false}}, true, {0, 2, 3, 6}, {}},
  };
  for (const Case& c : cases) {
    auto ds = open_fixture("by_sorted");
    const auto status = qd::set_by_variables(*ds, c.by, c.notsorted);
    if (c.starts.empty()) {
      EXPECT_EQ(status.message, qd::DataSetMessage::kNotSorted) << c.what;
      EXPECT_EQ(status.args, c.error_args) << c.what;
    } else {
      ASSERT_TRUE(status.ok()) << c.what;
      EXPECT_EQ(ds->group_starts, c.starts) << c.what;
    }
  }
}

TEST(ByGroups, UnsortedFileNamesTheFirstRowOutOfOrder) {
  auto ds = open_fixture("by_unsorted");
  const auto status = qd::set_by_variables(*ds, {{"g", false}}, false);
  EXPECT_EQ(status.message, qd::DataSetMessage::kNotSorted);
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(status.args, (std::vector<std::string>{"by_unsorted", "3", "g"}));
}

TEST(ByGroups, UnknownByVariable) {
  auto ds = open_fixture("by_sorted");
  EXPECT_EQ(qd::set_by_variables(*ds, {{"nope", false}}, false).message, qd::DataSetMessage::kUnknownVariable);
}

TEST(ByGroups, MissingValuesSortFirstByKind) {
  qd::DataTable table;
  // The six values stand in ascending order: underscore, dot, A, Z, then the numbers. Two kinds
  // comparing equal would lose a start, and another order would give kNotSorted.
  ASSERT_TRUE(qd::parse_csv_text("k\n._\n.\n.A\n.Z\n-5\n0\n", "T", {}, table).ok());
  std::vector<std::int64_t> starts;
  EXPECT_TRUE(qd::find_by_groups(table, {{{0, false}}, false}, "T", starts).ok());
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
  // A missing value sorts below every number, so one after 1 is out of order.
  ASSERT_TRUE(qd::parse_csv_text("k\n1\n.\n", "T", {}, table).ok());
  EXPECT_EQ(qd::find_by_groups(table, {{{0, false}}, false}, "T", starts).message, qd::DataSetMessage::kNotSorted);
}

TEST(ByGroups, PassesRestartAtTheGroupsFirstRow) {
  auto ds = open_fixture("by_sorted");
  ASSERT_TRUE(qd::set_by_variables(*ds, {{"g", false}}, false).ok());
  ASSERT_TRUE(qd::next_by_group(*ds));
  EXPECT_EQ(read_group(*ds), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(ds->header.current_record, nullptr);
  // A partial pass, then a new pass: both start at the group's first row.
  ASSERT_TRUE(qd::begin_pass(*ds));
  // Moves past the row with y = 10, so a begin_pass that failed to rewind would show 11 first.
  ASSERT_NE(qd::read_next_row(*ds), nullptr);
  ASSERT_TRUE(qd::begin_pass(*ds));
  EXPECT_EQ(read_group(*ds), (std::vector<double>{10, 11, 12}));
  // next_by_group itself places reading at the new group's first row; no begin_pass is needed
  // before the first pass.
  ASSERT_TRUE(qd::next_by_group(*ds));
  EXPECT_EQ(read_group(*ds), (std::vector<double>{13}));
  ASSERT_TRUE(qd::begin_pass(*ds));
  EXPECT_EQ(read_group(*ds), (std::vector<double>{13}));
  ASSERT_TRUE(qd::next_by_group(*ds));
  EXPECT_EQ(read_group(*ds), (std::vector<double>{14, 15}));
  EXPECT_FALSE(qd::next_by_group(*ds));
  // Past the last group there is no group to restart, so the pass is refused and reading yields
  // null.
  EXPECT_FALSE(qd::begin_pass(*ds));
  EXPECT_EQ(qd::read_next_row(*ds), nullptr);
}

TEST(ByGroups, EmptyDataSetHasOneGroupWithoutByAndNoneWithBy) {
  dataset_test::ScratchFolder folder;
  folder.write("empty.csv", "g,y\n");
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  std::unique_ptr<qd::InputDataSet> ds;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "empty", ds).ok());
  // Without BY the whole data set is one group, even with no rows.
  ASSERT_TRUE(qd::next_by_group(*ds));
  EXPECT_EQ(qd::read_next_row(*ds), nullptr);
  EXPECT_FALSE(qd::next_by_group(*ds));
  ASSERT_TRUE(qd::set_by_variables(*ds, {{"g", false}}, false).ok());
  // With BY a group needs a row to start it, so a file with only a header has none.
  EXPECT_FALSE(qd::next_by_group(*ds));
}

}  // namespace
