// Record views and row accessors: kinds 4 (formatted at the bound width) and 8 (stored
// value) written at their offsets of the row buffer, the bindings that are refused, and
// fetches outside a pass.

#include <gtest/gtest.h>

#include <cstring>

#include "dataset/record_view.h"
#include "qor/abi/missing_value.h"
#include "test_support.h"

namespace qd = qor::host::dataset;

namespace {

// Each test opens its own data set, so rows read in one test do not move the pass of another. A
// fatal gtest assertion needs a function returning void, hence EXPECT here.
std::unique_ptr<qd::InputDataSet> open_types() {
  std::unique_ptr<qd::InputDataSet> ds;
  EXPECT_TRUE(qd::open_input_data_set(dataset_test::fixture_libraries(), "types", ds).ok());
  return ds;
}

TEST(RecordViews, KindsFourAndEightAtTheirOffsets) {
  auto ds = open_types();
  // id(1) score(4) stored; name(2) stored at 6 bytes; id formatted at 5; name formatted at 4.
  qd::RecordView* view = qd::create_record_view(*ds, 5);
  // The five bindings fill the capacity given above and lie end to end: 0 to 8, 8 to 16, 16 to 22,
  // 22 to 27 and 27 to 31. Variables 1 and 2 are each bound twice, once per kind, so one view
  // holds both forms of a value.
  ASSERT_EQ(qd::bind_view_variable(*view, 1, 0, 8, kBindStored), qd::ViewStatus::kOk);
  ASSERT_EQ(qd::bind_view_variable(*view, 4, 8, 8, kBindStored), qd::ViewStatus::kOk);
  ASSERT_EQ(qd::bind_view_variable(*view, 2, 16, 6, kBindStored), qd::ViewStatus::kOk);
  ASSERT_EQ(qd::bind_view_variable(*view, 1, 22, 5, kBindFormatted), qd::ViewStatus::kOk);
  ASSERT_EQ(qd::bind_view_variable(*view, 2, 27, 4, kBindFormatted), qd::ViewStatus::kOk);
  ASSERT_EQ(qd::finish_view(*view), qd::ViewStatus::kOk);
  // The group is started before the first row is read; read_next_row then walks its rows.
  ASSERT_TRUE(qd::next_by_group(*ds));

  // A score_kind of 0 means an ordinary number to compare with score; any other value is the
  // missing kind expected, and score is then ignored. The text holds both formatted fields in one
  // string, 5 bytes of id and 4 of name.
  struct Row { double id; int score_kind; double score; const char* stored_name; const char* text; };
  const Row rows[] = {
      {1, 0, 3.5, "alpha ", "    1alph"},
      {2, kMissingByteA, 0, "beta, ", "    2beta"},
      {3, kMissingByteUnderscore, 0, "      ", "    3    "},
      {4, 0, -0.25, "say \"h", "    4say "},
  };
  for (const Row& r : rows) {
    ASSERT_NE(qd::read_next_row(*ds), nullptr);
    char buffer[31];
    // The filler shows any byte the fetch leaves alone: a short name such as "beta," must be
    // padded with a blank to its 6 bytes, not merely copied.
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(qd::fetch_view_record(*view, buffer), qd::ViewStatus::kOk);
    double id = 0;
    double score = 0;
    // Copied out with memcpy, since a char array promises no alignment for a double.
    std::memcpy(&id, buffer, 8);
    std::memcpy(&score, buffer + 8, 8);
    EXPECT_EQ(id, r.id);
    if (r.score_kind) {
      EXPECT_EQ(missing_kind(score), r.score_kind);
    } else {
      EXPECT_EQ(score, r.score);
    }
    EXPECT_EQ(std::string(buffer + 16, 6), r.stored_name);
    // Bytes 22 to 31 are the two formatted fields together: id 1 at width 5 gives four blanks and
    // "1", and the name cut to 4 gives "alph".
    EXPECT_EQ(std::string(buffer + 22, 9), r.text);
  }
  EXPECT_EQ(qd::read_next_row(*ds), nullptr);
  char buffer[31];
  // The view is still finished, but the pass has no current row after the fourth, so the fetch is
  // refused.
  EXPECT_EQ(qd::fetch_view_record(*view, buffer), qd::ViewStatus::kNoRow);
  qd::free_record_view(view);
}

TEST(RecordViews, AbsoluteDestinationsWithoutABuffer) {
  auto ds = open_types();
  double id = 0;
  qd::RecordView* view = qd::create_record_view(*ds, 1);
  // A fetch adds each offset to the buffer's address, so with a null buffer the offset must be the
  // whole address of the destination, which has to outlive the fetch.
  ASSERT_EQ(qd::bind_view_variable(*view, 1, reinterpret_cast<std::uintptr_t>(&id), 8, kBindStored), qd::ViewStatus::kOk);
  qd::finish_view(*view);
  ASSERT_TRUE(qd::next_by_group(*ds));
  qd::read_next_row(*ds);
  // Two rows are read before the one fetch: id 2 shows that the fetch takes the current row, not
  // the first.
  qd::read_next_row(*ds);
  ASSERT_EQ(qd::fetch_view_record(*view, nullptr), qd::ViewStatus::kOk);
  EXPECT_EQ(id, 2);
  qd::free_record_view(view);
}

TEST(RecordViews, RefusedBindings) {
  auto ds = open_types();
  struct Case { const char* what; std::uint32_t number; std::int32_t width; std::int32_t kind; qd::ViewStatus status; };
  const Case cases[] = {
      {"variable 0", 0, 8, kBindStored, qd::ViewStatus::kBadVariable},
      {"past the last", 6, 8, kBindStored, qd::ViewStatus::kBadVariable},
      {"numeric stored in 4 bytes", 1, 4, kBindStored, qd::ViewStatus::kBadWidth},
      {"unknown kind", 1, 8, 5, qd::ViewStatus::kBadWidth},
      {"zero width", 2, 0, kBindFormatted, qd::ViewStatus::kBadWidth},
  };
  for (const Case& c : cases) {
    // A fresh view for each case, so the refusal comes from the binding itself and not from a view
    // already full.
    qd::RecordView* view = qd::create_record_view(*ds, 1);
    EXPECT_EQ(qd::bind_view_variable(*view, c.number, 0, c.width, c.kind), c.status) << c.what;
    qd::free_record_view(view);
  }
  qd::RecordView* view = qd::create_record_view(*ds, 1);
  EXPECT_EQ(qd::bind_view_variable(*view, 1, 0, 8, kBindStored), qd::ViewStatus::kOk);
  // Capacity is 1 and the first binding used it. The status is kFinished although finish_view was
  // not called, and the fetch below still answers kNotFinished.
  EXPECT_EQ(qd::bind_view_variable(*view, 1, 8, 8, kBindStored), qd::ViewStatus::kFinished);  // over capacity
  char buffer[8];
  EXPECT_EQ(qd::fetch_view_record(*view, buffer), qd::ViewStatus::kNotFinished);
  qd::free_record_view(view);
}

TEST(RowAccessors, StoredAndFormattedValues) {
  auto ds = open_types();
  ASSERT_TRUE(qd::next_by_group(*ds));
  qd::RowCursor* row = qd::read_next_row(*ds);
  ASSERT_NE(row, nullptr);
  double v = 0;
  ASSERT_EQ(qd::row_numeric_value(*row, 4, v), qd::ViewStatus::kOk);
  EXPECT_EQ(v, 3.5);
  EXPECT_EQ(qd::row_numeric_value(*row, 2, v), qd::ViewStatus::kBadVariable);  // character
  char text[12];
  // The text is not terminated, so the string is built with its width: "001" comes back padded
  // with two blanks to 5.
  ASSERT_EQ(qd::row_character_value(*row, 3, 5, text), qd::ViewStatus::kOk);
  EXPECT_EQ(std::string(text, 5), "001  ");
  // Numbers are set to the right: width 12 puts nine blanks before "3.5".
  ASSERT_EQ(qd::row_formatted_value(*row, 4, 12, text), qd::ViewStatus::kOk);
  EXPECT_EQ(std::string(text, 12), "         3.5");
}

TEST(Descriptors, FilledFromTheColumns) {
  auto ds = open_types();
  VariableDescriptor d;
  ASSERT_TRUE(qd::describe_variable(*ds, 2, d));
  EXPECT_EQ(std::string(d.name, d.name_length), "name");
  EXPECT_EQ(d.type, kVariableCharacter);
  EXPECT_EQ(d.length, 11);
  // The default width of a character variable equals its length, 11 here, while the numeric id
  // below has 12.
  EXPECT_EQ(d.default_width, 11);
  EXPECT_EQ(d.variable_number, 2u);
  EXPECT_EQ(d.format_width, 0);
  ASSERT_TRUE(qd::describe_variable(*ds, 1, d));
  EXPECT_EQ(d.type, kVariableNumeric);
  EXPECT_EQ(d.default_width, 12);
  // Variable numbers start at 1 and the fixture has five, so 0 and 6 are the nearest numbers
  // outside the range on either side.
  EXPECT_FALSE(qd::describe_variable(*ds, 0, d));
  EXPECT_FALSE(qd::describe_variable(*ds, 6, d));
}

}  // namespace
