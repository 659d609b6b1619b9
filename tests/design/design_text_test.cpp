// Coded rows of CLASS levels by coding kind, and the text rules of column names and labels:
// level labels within 256 characters, name-part lengths, numeric level texts as names.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/column_text.h"
#include "design/design_row.h"
#include "qor/abi/dataset.h"

namespace {

// Checks the coding and text helpers directly on small hand-made inputs, without a harness or a
// data pass. The coding tests fill a ClassVariable, let code_class_level write one row and compare
// it with the expected values. The text tests pass lengths or strings to the label, numeric text
// and name length functions and compare what they return.
struct CodingCase {
  const char* what;
  // Levels are indexes from 0, n is the number of columns to write, and a multiplies the coded
  // values: under deviation coding with a = 2 the reference level gives -2 in each column.
  std::int32_t kind, ref, level, n;
  double a;
  std::vector<double> want;
};

class CodeClassLevel : public ::testing::TestWithParam<CodingCase> {};

TEST_P(CodeClassLevel, WritesTheCodedRow) {
  const CodingCase& k = GetParam();
  VariableDescriptor character{};
  character.type = 2;
  ClassVariable v{};
  v.descriptor = &character;
  v.coding_kind = k.kind;
  v.ref = k.ref;
  v.level_count = k.n + 1;
  // One slot more than n, so that a write past the row hits the 99 there instead of running off
  // the vector. With n = 0 that slot is the whole row and the only thing checked.
  std::vector<double> row(static_cast<std::size_t>(k.n) + 1, 99.0);
  code_class_level(&v, row.data(), k.level, k.n, k.a);
  for (std::size_t i = 0; i < k.want.size(); ++i) EXPECT_DOUBLE_EQ(row[i], k.want[i]) << i;
  EXPECT_EQ(row[static_cast<std::size_t>(k.n)], 99.0);  // nothing beyond n
}

// With deviation coding and reference 0, the later levels move down one column, so level 1 fills
// column 0 and level 2 fills column 1. The thermometer row for level 2 of 3 columns holds a twice
// and then 0. Powers for level index 1 start from 2, giving 2, 4, 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodeClassLevel,
    ::testing::Values(CodingCase{"deviation_last_ref_level0", 0, 2, 0, 2, 2.0, {2, 0}},
                      CodingCase{"deviation_last_ref_level1", 0, 2, 1, 2, 2.0, {0, 2}},
                      CodingCase{"deviation_last_ref_ref", 0, 2, 2, 2, 2.0, {-2, -2}},
                      CodingCase{"deviation_first_ref_ref", 0, 0, 0, 2, 1.0, {-1, -1}},
                      CodingCase{"deviation_first_ref_level1", 0, 0, 1, 2, 1.0, {1, 0}},
                      CodingCase{"deviation_first_ref_level2", 0, 0, 2, 2, 1.0, {0, 1}},
                      CodingCase{"reference_ref", 2, 2, 2, 2, 1.0, {0, 0}},
                      CodingCase{"thermometer_level0", 7, 3, 0, 3, 1.0, {0, 0, 0}},
                      CodingCase{"thermometer_level2", 7, 3, 2, 3, 3.0, {3, 3, 0}},
                      CodingCase{"scaled_thermometer", 9, 2, 1, 2, 2.0, {1.5, -1.5}},
                      CodingCase{"powers_character", 4, 3, 1, 3, 1.0, {2, 4, 8}},
                      CodingCase{"width_zero", 0, 0, 0, 0, 1.0, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CodeClassLevel, CodingMatrixKindsScaleTheirRow) {
  // Stored level by level: level 2 takes elements 4 and 5, which are -1 and -1, and the factor 0.5
  // makes them -0.5.
  std::vector<double> matrix = {1, 0, 0, 1, -1, -1};  // 3 levels, 2 columns
  ClassVariable v{};
  v.coding_kind = 1;
  v.coding_matrix = matrix.data();
  std::vector<double> row(2);
  code_class_level(&v, row.data(), 2, 2, 0.5);
  EXPECT_EQ(row, (std::vector<double>{-0.5, -0.5}));
}

struct LabelCase {
  const char* what;
  std::size_t label, text;  // lengths of the variable label and the level text
  std::size_t want_label, want_text;
};

class LevelLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LevelLabel, FitsIn256) {
  const LabelCase& k = GetParam();
  // Different fill letters show which of the two parts was cut, which the total length alone would
  // not.
  const std::string out = compose_level_label(std::string(k.label, 'L'), " ", std::string(k.text, 'T'));
  EXPECT_EQ(out, std::string(k.want_label, 'L') + " " + std::string(k.want_text, 'T'));
}

// The separator counts towards the 256. For 250 and 20 the label shrinks to 256 - 1 - 20 = 235.
// When both are long the label keeps 128 and the text 127, while a label of 100 stays whole and
// the text is cut to 155.
INSTANTIATE_TEST_SUITE_P(Cases, LevelLabel,
                         ::testing::Values(LabelCase{"fits", 10, 20, 10, 20},
                                           LabelCase{"long_label", 250, 20, 235, 20},
                                           LabelCase{"both_long", 200, 200, 128, 127},
                                           LabelCase{"long_text", 100, 200, 100, 155},
                                           LabelCase{"exactly_256", 200, 55, 200, 55}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(LevelLabel, EmptyLabelTakesNoSeparator) { EXPECT_EQ(compose_level_label("", " ", "abc"), "abc"); }

TEST(NumericText, ConvertsOnlyNumericLookingTexts) {
  struct Case {
    const char* text;
    bool any;
    const char* want;
  };
  // In a converted text the minus becomes N, the point D and the plus P. E+5 and E-1 have no digit
  // before the E and stay as they are, as does any text when the second argument is true.
  for (const Case& k : {Case{"-1.5", false, "N1D5"}, Case{"-1.5", true, "-1.5"}, Case{"2E+3", false, "2EP3"},
                        Case{"E+5", false, "E+5"}, Case{"E-1", false, "E-1"}, Case{"abc", false, "abc"},
                        Case{"1 2", false, "1 2"}, Case{"", false, ""}}) {
    EXPECT_EQ(convert_numeric_text(k.text, k.any), k.want) << k.text << " " << k.any;
  }
}

TEST(NamePart, LeavesRoomForLevelTexts) {
  struct Case {
    std::int32_t format_name_length, name_length, want;
  };
  // Out of 32 characters, a format name length of 8 leaves 32 - 8 = 24 for the name, and a length
  // of 0 still holds back two, leaving 30. Lengths of 32 and above give 0, not a negative result.
  for (const Case& k : {Case{0, 5, 5}, Case{0, 40, 30}, Case{8, 40, 24}, Case{32, 5, 0}, Case{40, 5, 0}}) {
    EXPECT_EQ(name_part_length(32, k.format_name_length, k.name_length), k.want)
        << k.format_name_length << " " << k.name_length;
  }
}

}  // namespace
