// Formats: BESTw. (the numeric default), w.d and $w. as FORMATS.md writes their rules down,
// values that format alike (one CLASS level), display widths other than the format's, and
// format instances that always write their whole output, also on several threads at once.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "dataset/data_table.h"
#include "dataset/format_instance.h"
#include "dataset/formats.h"
#include "qor/abi/missing_value.h"

namespace qd = qor::host::dataset;

namespace {

// Texts are right-aligned in 12 columns. A third takes "0." and ten digits; a minus sign costs one
// of those digits. 1234567890123 has 13 digits, so it turns to an exponent with as many digits as
// fit, while 0.000000001 needs only 11 columns and stays as it is. Negative zero loses its sign.
TEST(BestFormat, Width12) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {1, "           1"},
      {-1.5, "        -1.5"},
      {0.1, "         0.1"},
      {1.0 / 3.0, "0.3333333333"},
      {2.0 / 3.0, "0.6666666667"},
      {-2.0 / 3.0, "-0.666666667"},
      {123456789012.0, "123456789012"},
      {1234567890123.0, "1.2345679E12"},
      {1e-9, " 0.000000001"},
      {1.23456789e-7, "1.2345679E-7"},
      {1e15, "        1E15"},
      {-0.0, "           0"},
      {0.30000000000000004, "         0.3"},
      {1e300, "       1E300"},
      {missing_value(), "           ."},
      {special_missing_value('A'), "          .A"},
      {special_missing_value('_'), "          ._"},
  };
  for (const Case& c : cases) EXPECT_EQ(qd::format_best(c.value, 12), c.text) << c.value;
}

// When space is short, digits are given up first: 0.75 in one column rounds to 1. Stars appear
// only when not even the shortest form fits, as with -1E5, which needs 4 columns and has 3.
TEST(BestFormat, NarrowWidths) {
  struct Case { double value; int width; const char* text; };
  const Case cases[] = {
      {1.0 / 3.0, 6, "0.3333"},
      {123456.0, 4, " 1E5"},  // 1.2E5 does not fit; no fixed text fits at all
      {-123456.0, 3, "***"},
      {12345.0, 5, "12345"},
      {0.75, 1, "1"},
      // An infinite value (a data value "inf") shows as such, or stars where it does not fit.
      {HUGE_VAL, 12, "         inf"},
      {-HUGE_VAL, 4, "-inf"},
      {HUGE_VAL, 2, "**"},
      {-HUGE_VAL, 1, "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(qd::format_best(c.value, c.width), c.text) << c.value;
}

// A value that rounds to zero prints without a minus sign. 1234567.89 would need 10 columns, so
// under 8.2 the decimals are given up before the field is filled with stars.
TEST(FixedFormat, WidthAndDecimals) {
  struct Case { double value; int width; int decimals; const char* text; };
  const Case cases[] = {
      {3.14159, 8, 2, "    3.14"},
      {-0.001, 8, 2, "    0.00"},
      {2.675, 5, 2, " 2.67"},           // the double below 2.675 rounds down
      {7, 6, 0, "     7"},
      {1234567.891, 8, 2, " 1234568"},  // too wide for 8.2: BEST8
      {missing_value(), 6, 1, "     ."},
  };
  for (const Case& c : cases) {
    const qd::FormatRule rule{qd::FormatKind::kFixed, c.width, c.decimals};
    EXPECT_EQ(qd::format_numeric(c.value, rule, c.width), c.text) << c.value;
  }
}

// The width counts bytes. In 2 bytes, h leaves room for only half of é, so a blank takes its
// place. utf8_length counts characters instead: 5 for a text of 6 bytes.
TEST(CharacterFormat, CutAtCharacterBoundaries) {
  struct Case { const char* value; int width; const char* text; };
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab", 4, "ab  "},
      {"h\xC3\xA9llo", 2, "h "},     // é is two bytes: never split
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"", 2, "  "},
  };
  for (const Case& c : cases) EXPECT_EQ(qd::format_character(c.value, c.width), c.text) << c.value;
  EXPECT_EQ(qd::utf8_length("h\xC3\xA9llo"), 5);
}

// The period is what makes a text a format, so a plain 12 is refused. Printing gives one normal
// form: the F prefix is dropped, and best. comes back with its default width as BEST12.
TEST(FormatText, ParseAndPrint) {
  struct Case { const char* text; bool ok; qd::FormatKind kind; int width; int decimals; const char* printed; };
  const Case cases[] = {
      {"BEST12.", true, qd::FormatKind::kBest, 12, 0, "BEST12."},
      {"best.", true, qd::FormatKind::kBest, 12, 0, "BEST12."},
      {"8.2", true, qd::FormatKind::kFixed, 8, 2, "8.2"},
      {"F8.2", true, qd::FormatKind::kFixed, 8, 2, "8.2"},
      {"6.", true, qd::FormatKind::kFixed, 6, 0, "6."},
      {"$10.", true, qd::FormatKind::kCharacter, 10, 0, "$10."},
      {"$.", true, qd::FormatKind::kCharacter, 0, 0, "$."},
      {"BEST33.", false, {}, 0, 0, ""},
      {"8.8", false, {}, 0, 0, ""},
      {"12", false, {}, 0, 0, ""},
      {"DATE9.", false, {}, 0, 0, ""},
      {"$4.2", false, {}, 0, 0, ""},
      {"", false, {}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    qd::FormatRule rule;
    const auto status = qd::parse_format(c.text, rule);
    EXPECT_EQ(status.ok(), c.ok) << c.text;
    // After a refusal only the message is checked, since the remaining fields of such a case are
    // placeholders.
    if (!c.ok) {
      EXPECT_EQ(status.message, qd::DataSetMessage::kBadFormat) << c.text;
      continue;
    }
    EXPECT_EQ(rule.kind, c.kind) << c.text;
    EXPECT_EQ(rule.width, c.width) << c.text;
    EXPECT_EQ(rule.decimals, c.decimals) << c.text;
    EXPECT_EQ(qd::format_text(rule), c.printed) << c.text;
  }
}

// Builds a numeric column in memory. The type is not set, so this relies on the column's default
// type, and a default format prints as BEST12.
qd::Column numeric_column(std::vector<double> values, qd::FormatRule format = {}) {
  qd::Column c;
  c.name = "x";
  c.numbers = std::move(values);
  c.format = format;
  return c;
}

TEST(FormattedLevels, ValuesThatPrintAlikeAreOneLevel) {
  // 0.1 + 0.2 and 0.3 differ in the last bit but show the same text under BEST12.
  const auto c = numeric_column({0.1 + 0.2, 0.3, 1.0 / 3.0, 0.33333333333});
  // The first pair must differ as numbers, otherwise the equal texts in the next line would prove
  // nothing.
  EXPECT_NE(c.number(0), c.number(1));
  // A display width of 0 means the width of the column's own format.
  EXPECT_EQ(qd::format_cell(c, 0, 0), qd::format_cell(c, 1, 0));
  EXPECT_EQ(qd::format_cell(c, 2, 0), qd::format_cell(c, 3, 0));
  // Under 4.1 1.04 and 0.96 are the same level, 1.06 is not.
  const auto f = numeric_column({1.04, 0.96, 1.06}, {qd::FormatKind::kFixed, 4, 1});
  EXPECT_EQ(qd::format_cell(f, 0, 0), qd::format_cell(f, 1, 0));
  EXPECT_NE(qd::format_cell(f, 0, 0), qd::format_cell(f, 2, 0));
}

// A narrower field makes the number be formatted again with fewer digits. A wider one adds no
// digits: the 12-column text is kept and two blanks are put before it. Character values are cut or
// padded on the right.
TEST(FormattedLevels, DisplayWidthOtherThanTheFormats) {
  const auto c = numeric_column({1.0 / 3.0});
  EXPECT_EQ(qd::format_cell(c, 0, 6), "0.3333");
  EXPECT_EQ(qd::format_cell(c, 0, 14), "  0.3333333333");
  qd::Column s;
  s.type = qd::ColumnType::kCharacter;
  s.length = 5;
  s.chars = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(qd::format_cell(s, 0, 3), "abc");
  EXPECT_EQ(qd::format_cell(s, 0, 7), "abcde  ");
}

// Callers read the whole field after each call, so an instance must write every byte of it, blanks
// included.
TEST(FormatInstances, EveryCallWritesTheWholeOutput) {
  const auto c = numeric_column({});
  // The column is empty because an instance needs only its format, not its values.
  FormatInstance* instance = qd::create_format_instance(c);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->output_code, 0);
  EXPECT_EQ(instance->input_code, 0);
  char out[16];
  ASSERT_EQ(instance->format_number(instance, 123456.5, 12, out, sizeof out), 12);
  EXPECT_EQ(std::string(out, 12), "    123456.5");
  // A shorter value replaces every byte of the previous text.
  ASSERT_EQ(instance->format_number(instance, 7, 12, out, sizeof out), 12);
  EXPECT_EQ(std::string(out, 12), "           7");
  ASSERT_EQ(instance->format_text(instance, "ab", 2, 4, out, sizeof out), 4);
  EXPECT_EQ(std::string(out, 4), "ab  ");
  // A width of 0 writes nothing and returns 0.
  EXPECT_EQ(instance->format_number(instance, 1, 0, out, sizeof out), 0);
  qd::release_format_instance(instance);
}

// Each thread makes, uses and releases its own instance, and counts in its own element of
// mismatches. The expected texts are made before the threads start and are only read by them.
TEST(FormatInstances, OneInstancePerThreadGivesTheSerialTexts) {
  const auto c = numeric_column({});
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back(qd::format_best(i / 7.0, 12));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FormatInstance* instance = qd::create_format_instance(c);
      char out[12];
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 200; ++i) {
          instance->format_number(instance, i / 7.0, 12, out, sizeof out);
          if (std::string(out, 12) != expected[i]) ++mismatches[t];
        }
      }
      qd::release_format_instance(instance);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace

namespace {

// The sign of the width chooses the layout. A positive width gives a right-aligned field without a
// NUL; a negative one gives left-aligned text ending in a NUL that counts towards the width, so
// -16 leaves 15 characters of text. 99 decimals select BEST.
TEST(FormatNumberField, PositiveAndNegativeWidths) {
  struct Case { double value; int width; int decimals; const char* text; int bytes; };
  const Case cases[] = {
      {1.0 / 3.0, 16, 99, "0.33333333333333", 16},   // BEST16 right-aligned, no NUL
      {2.5, 16, 99, "             2.5", 16},
      {1.0 / 3.0, -16, 99, "0.3333333333333", 16},   // BEST15 text, then a NUL
      {2.5, -16, 99, "2.5", 4},
      {2.5, 8, 2, "    2.50", 8},
      {-2.5, -8, 1, "-2.5", 5},
      {missing_value(), -16, 99, ".", 2},
  };
  for (const Case& c : cases) {
    char buffer[20];
    // The filler shows which bytes were written; a buffer of zeros would hide a missing NUL.
    std::memset(buffer, '#', sizeof buffer);
    qd::format_number_field(c.value, c.width, c.decimals, buffer);
    if (c.width > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(c.width)), c.text) << c.value;
      EXPECT_EQ(buffer[c.width], '#') << c.value;  // nothing written past the field
    } else {
      EXPECT_STREQ(buffer, c.text) << c.value;
      EXPECT_EQ(std::strlen(buffer) + 1, static_cast<std::size_t>(c.bytes)) << c.value;
    }
  }
}

}  // namespace

// The one-step character field equals the value cut to its format's width and then to the
// field's width, UTF-8 characters never split by either cut.
TEST(FormatCharacter, DirectFieldEqualsTheTwoCuts) {
  // own is the width of the value's format and width that of the field.
  struct Case {
    std::string value;
    int own;
    int width;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      {"abcde", 5, 7},      {"abcde", 5, 3},          {"abcde", 3, 5},          {"", 4, 4},
      {"ab", 0, 3},         {"x" + e_acute, 2, 4},    {"x" + e_acute, 3, 2},    {e_acute + e_acute, 3, 3},
      {euro + "ab", 4, 2},  {euro + "ab", 2, 6},      {"ab" + euro, 5, 4},      {"ab" + euro, 5, 5},
      {"abc  ", 5, 1},      {"a" + euro + euro, 7, 5}, {"a" + euro + euro, 6, 7},
  };
  for (const Case& c : cases) {
    // The order of the cuts matters. For € followed by ab with own 2 and width 6, the first cut
    // cannot hold the 3-byte €, so only blanks remain, although the field has room for the whole
    // text.
    const std::string expected = qd::format_character(qd::format_character(c.value, c.own), c.width);
    // The buffer is exactly as wide as the field and full of filler, so a byte left unwritten
    // shows as a difference.
    std::string out(static_cast<std::size_t>(c.width), '#');
    qd::write_formatted_character(c.value, c.own, c.width, out.data());
    EXPECT_EQ(out, expected) << c.value << " own " << c.own << " width " << c.width;
  }
}
