// Display formats of table cells: BEST, significant digits, p-values, fixed decimals and
// the special missing values, each checked against texts worked out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "qor/abi/missing_value.h"
#include "qor/host/tables/cell_format.h"

using qor::tables::FormatKind;
using qor::tables::format_number;
using qor::tables::parse_format;

namespace {

struct FormatCase {
  const char* format;
  double value;
  const char* expected;
};

TEST(CellFormat, NumbersUnderEachFormat) {
  // The rows sit at the limits of each format. 123456789 has nine digits, so BEST8. turns to an
  // exponent; 0.5 loses its leading zero at BEST2. because "0.5" needs three characters. PVALUE6.4
  // prints 0.0001 itself and uses the less-than form just below it. 123456.79 is too long for 7.2,
  // so the decimals go, and the exact tie -2.25 goes to the even digit, -2.2.
  const FormatCase cases[] = {
      {"BEST8.", 1.5, "1.5"},
      {"BEST8.", 12, "12"},
      {"BEST8.", 0, "0"},
      {"BEST8.", 123456789, "1.2346E8"},
      {"BEST8.", 1.0 / 3.0, "0.333333"},
      {"BEST6.", 0.00012, "1.2E-4"},
      {"BEST12.", 0.55646415309, "0.5564641531"},
      {"BEST12.", 0.019949672683, "0.0199496727"},
      {"BEST12.", -0.55646415309, "-0.556464153"},
      {"BEST12.", 0.000123456789, "1.2345679E-4"},
      {"BEST3.", 0.5, "0.5"},
      {"BEST2.", 0.5, ".5"},
      {"D12.6", 27.1223456, "27.1223"},
      {"D12.6", 0.000123456, "0.000123456"},
      {"D12.6", 1.5e-7, "1.50000E-7"},
      {"D12.6", -1234567.891, "-1234568"},
      {"PVALUE6.4", 0.00009, "<.0001"},
      {"PVALUE6.4", 0.0001, "0.0001"},
      {"PVALUE6.4", 0.5, "0.5000"},
      {"PVALUE6.4", 1, "1.0000"},
      {"7.2", 3.14159, "3.14"},
      {"7.2", 123456.789, "123457"},
      {"10.1", -2.25, "-2.2"},
      {"12.2", 1e300, "1E300"},
      {"D40.6", 1e30, "1000000000000000019884624838656"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(format_number(c.value, parse_format(c.format)), c.expected) << c.format << " " << c.value;
  }
}

// in_class_cell is the third argument of format_number, which the numeric cases leave at its
// default. It decides the text for '_', which reads "_" in an ordinary cell and is empty in a
// CLASS cell.
struct MissingCase {
  double value;
  bool in_class_cell;
  const char* expected;
};

TEST(CellFormat, SpecialMissingValuesShowTheirTexts) {
  const MissingCase cases[] = {
      {missing_value(), false, "."},
      {missing_value(), true, "."},
      {special_missing_value('_'), false, "_"},
      {special_missing_value('_'), true, ""},
      {special_missing_value('A'), true, "Avg"},
      {special_missing_value('I'), false, "Infty"},
      {special_missing_value('M'), false, "-Infty"},
      {special_missing_value('B'), false, "B"},
      {INFINITY, false, "Infty"},
      {-INFINITY, false, "-Infty"},
      {std::nan(""), false, "."},
  };
  for (const MissingCase& c : cases) {
    // Each value runs under four kinds of format because its text must not depend on the format.
    // The narrowest width, 6, just holds "-Infty".
    for (const char* format : {"BEST8.", "D12.6", "PVALUE6.4", "7.2"}) {
      // The bits go out in hex because the missing values are NaNs and would look alike in a
      // failure message.
      EXPECT_EQ(format_number(c.value, parse_format(format), c.in_class_cell), c.expected)
          << std::hex << std::bit_cast<std::uint64_t>(c.value) << " " << format;
    }
  }
}

struct ParseCase {
  const char* text;
  FormatKind kind;
  int width;
  int decimals;
};

TEST(CellFormat, FormatNamesParseOrFallBackToBest12) {
  // A text is taken whole or not at all: 7.2x does not become 7.2, and a width of 0 or 201, or 31
  // decimals, discards the rest of the format too. The fallback has 0 decimals.
  const ParseCase cases[] = {
      {"BEST8.", FormatKind::kBest, 8, 0},       {"D12.6", FormatKind::kSignificant, 12, 6},
      {"PVALUE6.4", FormatKind::kPValue, 6, 4},  {"7.2", FormatKind::kFixed, 7, 2},
      {"$10.", FormatKind::kChar, 10, 0},        {"garbage", FormatKind::kBest, 12, 0},
      {"BEST0.", FormatKind::kBest, 12, 0},      {"7.2x", FormatKind::kBest, 12, 0},
      {"", FormatKind::kBest, 12, 0},        {"BEST201.", FormatKind::kBest, 12, 0},
      {"PVALUE6.31", FormatKind::kBest, 12, 0},
  };
  for (const ParseCase& c : cases) {
    auto format = parse_format(c.text);
    EXPECT_EQ(format.kind, c.kind) << c.text;
    EXPECT_EQ(format.width, c.width) << c.text;
    EXPECT_EQ(format.decimals, c.decimals) << c.text;
  }
}

}  // namespace
