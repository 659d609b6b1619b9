// CSV reading: column types, every missing-value form with its payload, RFC 4180 quoting,
// numbers read to the last bit, side-file declarations, and the refused files with the
// message each one gets.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dataset/csv_reader.h"
#include "dataset/input_data_set.h"
#include "qor/abi/missing_value.h"
#include "test_support.h"

namespace qd = qor::host::dataset;

namespace {

qd::DataTable parse_ok(const std::string& text) {
  qd::DataTable table;
  const auto status = qd::parse_csv_text(text, "T", {}, table);
  EXPECT_TRUE(status.ok()) << status.number();
  return table;
}

TEST(CsvTypes, FixtureColumnsGetTheirTypesAndLengths) {
  std::unique_ptr<qd::InputDataSet> ds;
  ASSERT_TRUE(qd::open_input_data_set(dataset_test::fixture_libraries(), "types", ds).ok());
  const auto& t = ds->table;
  ASSERT_EQ(t.rows, 4);
  struct Case { const char* name; qd::ColumnType type; int length; };
  const Case cases[] = {
      {"id", qd::ColumnType::kNumeric, 8},
      {"name", qd::ColumnType::kCharacter, 11},   // the longest value, "beta, gamma"
      {"code", qd::ColumnType::kCharacter, 3},    // "A7" makes the column character; "001" keeps its zeros
      {"score", qd::ColumnType::kNumeric, 8},     // special missing values do not make it character
      {"flag", qd::ColumnType::kCharacter, 1},    // "x" is text; "." is then the text "."
  };
  for (const Case& c : cases) {
    const int k = t.find(c.name);
    ASSERT_GE(k, 0) << c.name;
    EXPECT_EQ(t.columns[k].type, c.type) << c.name;
    EXPECT_EQ(t.columns[k].length, c.length) << c.name;
  }
  const auto& name = t.columns[t.find("name")];
  EXPECT_EQ(name.text(1), "beta, gamma");
  EXPECT_EQ(name.text(2), std::string(11, ' '));  // empty character value is blank (missing)
  EXPECT_EQ(name.text(3), "say \"hi\"   ");
  EXPECT_EQ(t.columns[t.find("code")].text(0), "001");
}

TEST(CsvMissing, EveryFormKeepsItsPayload) {
  const auto t = parse_ok("v\n\n.\n._\n.A\n.z\n . \n5\n");
  // The empty line is skipped; the rest are values in order.
  const auto& v = t.columns[0];
  ASSERT_EQ(t.rows, 6);
  struct Case { int row; int kind; };
  const Case cases[] = {{0, kMissingByteDot}, {1, kMissingByteUnderscore}, {2, kMissingByteA},
                        {3, kMissingByteA - 25}, {4, kMissingByteDot}};
  for (const Case& c : cases) {
    EXPECT_TRUE(is_missing(v.number(c.row))) << c.row;
    EXPECT_EQ(missing_kind(v.number(c.row)), c.kind) << c.row;
  }
  EXPECT_EQ(v.number(5), 5.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v.number(0)), std::bit_cast<std::uint64_t>(missing_value()));
}

TEST(CsvMissing, EmptyFieldBetweenCommasIsMissing) {
  const auto t = parse_ok("a,b\n1,\n,2\n");
  EXPECT_TRUE(is_missing(t.columns[1].number(0)));
  EXPECT_TRUE(is_missing(t.columns[0].number(1)));
  EXPECT_EQ(t.columns[0].type, qd::ColumnType::kNumeric);
}

// R writes a missing value as NA: in a column of numbers it is the ordinary missing value, like
// "." and an empty field; in a column of texts it stays the text "NA" (a value such as a
// country code), and lower-case "na" is a text in any column.
TEST(CsvMissing, NaAsRWritesItIsMissingInNumericColumns) {
  const auto t = parse_ok("y,x,code,w\n1.5,NA,NA,na\nNA,2,NL,3\n ,.,BE,4\n");
  EXPECT_EQ(t.columns[0].type, qd::ColumnType::kNumeric);
  EXPECT_EQ(t.columns[1].type, qd::ColumnType::kNumeric);
  EXPECT_EQ(t.columns[0].number(0), 1.5);
  EXPECT_TRUE(is_missing(t.columns[0].number(1)));
  EXPECT_TRUE(is_missing(t.columns[0].number(2)));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(t.columns[1].number(0)), std::bit_cast<std::uint64_t>(missing_value()));
  EXPECT_TRUE(is_missing(t.columns[1].number(2)));
  EXPECT_EQ(t.columns[1].number(1), 2.0);
  ASSERT_EQ(t.columns[2].type, qd::ColumnType::kCharacter);
  EXPECT_EQ(t.columns[2].text(0), "NA");
  EXPECT_EQ(t.columns[3].type, qd::ColumnType::kCharacter);
}

TEST(CsvNumbers, ReadToTheLastBit) {
  struct Case { const char* text; double expected; };
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"+3", 3.0},
      {" -12.5 ", -12.5},
      {"1e-400", 0.0},
      {".5", 0.5},
      {"-0", -0.0},
      {"9007199254740993", 9007199254740992.0},  // ties to even
      {"inf", std::numeric_limits<double>::infinity()},
      {"-INF", -std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    const auto t = parse_ok(std::string("v\n") + c.text + "\n");
    ASSERT_EQ(t.columns[0].type, qd::ColumnType::kNumeric) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t.columns[0].number(0)), std::bit_cast<std::uint64_t>(c.expected)) << c.text;
  }
}

TEST(CsvNumbers, SpellingsThatAreNotNumbersMakeTextColumns) {
  for (const char* text : {"infinity", "nan", "1e999", "0x10", "1,5", "--1", "+-1", "1.2.3", "..", "12abc"}) {
    std::string csv = std::string("v\n1\n\"") + text + "\"\n";
    const auto t = parse_ok(csv);
    EXPECT_EQ(t.columns[0].type, qd::ColumnType::kCharacter) << text;
    EXPECT_EQ(t.columns[0].text(0).substr(0, 1), "1") << text;  // earlier rows re-read as text
  }
}

// Character values are stored blank-padded to the column's length, the longest value: a
// longer value late in the column (also past the first megabyte of values) widens every
// earlier one, a column declared character with only empty values has length 1, and a
// declared length cuts longer values without splitting a UTF-8 character.
TEST(CsvCharacter, ValuesTakeTheLengthOfTheLongest) {
  struct Case {
    const char* what;
    std::string text;
    int declared;  // 0: none
    bool declared_character;
    int length;
    std::vector<std::pair<std::int64_t, std::string>> values;  // row, stored text
  };
  std::string many = "v\n";
  for (int r = 0; r < 300000; ++r) many += "abcdef\n";
  many += "abcdefghij\nx\n";
  const Case cases[] = {
      {"longer later", "v\nab\nabcd\na\n", 0, false, 4, {{0, "ab  "}, {1, "abcd"}, {2, "a   "}}},
      {"only empty values", "v\n\"\"\n\"\"\n", 0, true, 1, {{0, " "}, {1, " "}}},
      {"widened past a megabyte", many, 0, false, 10,
       {{0, "abcdef    "}, {299999, "abcdef    "}, {300000, "abcdefghij"}, {300001, "x         "}}},
      {"declared shorter", "v\nab\xC3\xA9\nabc\n", 3, false, 3, {{0, "ab "}, {1, "abc"}}},
      {"declared longer", "v\nab\n", 5, false, 5, {{0, "ab   "}}},
      {"turned character", "v\n12\n3\nxyz1\n", 0, false, 4, {{0, "12  "}, {1, "3   "}, {2, "xyz1"}}},
  };
  for (const Case& c : cases) {
    qd::Declarations declarations;
    if (c.declared > 0) declarations["V"].length = c.declared;
    if (c.declared_character) {
      declarations["V"].type = qd::ColumnType::kCharacter;
      declarations["V"].has_type = true;
    }
    qd::DataTable table;
    ASSERT_TRUE(qd::parse_csv_text(c.text, "T", declarations, table).ok()) << c.what;
    const qd::Column& v = table.columns[0];
    ASSERT_EQ(v.type, qd::ColumnType::kCharacter) << c.what;
    ASSERT_EQ(v.length, c.length) << c.what;
    ASSERT_EQ(v.chars.size(), static_cast<std::size_t>(table.rows) * static_cast<std::size_t>(c.length)) << c.what;
    for (const auto& [row, text] : c.values) EXPECT_EQ(v.text(row), text) << c.what << " row " << row;
  }
}

TEST(CsvHeader, ByteOrderMarkAndBlanksAroundNames) {
  const auto t = parse_ok("\xEF\xBB\xBF a , b\n1,2\n");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "a");
  EXPECT_EQ(t.columns[1].name, "b");
}

TEST(CsvQuoting, Rfc4180Fields) {
  const auto t = parse_ok("a,b\r\n\"x,y\",\"line\nbreak\"\r\n\"\"\"q\"\"\",plain\r\n\"\",\n");
  ASSERT_EQ(t.rows, 3);
  EXPECT_EQ(t.columns[0].text(0).substr(0, 3), "x,y");
  EXPECT_EQ(t.columns[1].text(0), "line\nbreak");
  EXPECT_EQ(t.columns[0].text(1).substr(0, 3), "\"q\"");
  EXPECT_EQ(t.columns[1].text(1).substr(0, 5), "plain");
  EXPECT_EQ(t.columns[0].text(2), "   ");
}

TEST(CsvErrors, RefusedTextsNameTheirMessage) {
  struct Case { const char* what; const char* text; qd::DataSetMessage message; std::vector<std::string> args; };
  const Case cases[] = {
      {"digit first", "1x,y\n1,2\n", qd::DataSetMessage::kBadVariableName, {"1x", "1", "T"}},
      {"dash", "a,b-c\n", qd::DataSetMessage::kBadVariableName, {"b-c", "2", "T"}},
      {"33 characters", "abcdefghijabcdefghijabcdefghijabc\n", qd::DataSetMessage::kBadVariableName,
       {"abcdefghijabcdefghijabcdefghijabc", "1", "T"}},
      {"empty name", "a,,b\n", qd::DataSetMessage::kBadVariableName, {"", "2", "T"}},
      {"duplicate in other case", "Age,x,AGE\n", qd::DataSetMessage::kDuplicateVariable, {"AGE", "T"}},
      {"nothing", "\n\n", qd::DataSetMessage::kEmptyFile, {"T"}},
      {"short row", "a,b\n1,2\n3\n", qd::DataSetMessage::kWrongFieldCount, {"3", "T", "1", "2"}},
      {"long row", "a,b\n1,2,3\n", qd::DataSetMessage::kWrongFieldCount, {"2", "T", "3", "2"}},
      {"open quote", "a\n\"abc\n", qd::DataSetMessage::kUnterminatedQuote, {"2", "T"}},
      {"quote inside", "a\nab\"c\n", qd::DataSetMessage::kQuoteInField, {"2", "T"}},
      {"text after quote", "a\n\"ab\"c\n", qd::DataSetMessage::kQuoteInField, {"2", "T"}},
  };
  for (const Case& c : cases) {
    qd::DataTable table;
    const auto status = qd::parse_csv_text(c.text, "T", {}, table);
    EXPECT_EQ(status.message, c.message) << c.what;
    EXPECT_EQ(status.args, c.args) << c.what;
  }
}

TEST(CsvDeclarations, SideFileForcesTypeLengthFormatAndLabel) {
  std::unique_ptr<qd::InputDataSet> ds;
  const auto status = qd::open_input_data_set(dataset_test::fixture_libraries(), "declared", ds);
  ASSERT_TRUE(status.ok()) << status.number();
  const auto& zip = ds->table.columns[0];
  EXPECT_EQ(zip.type, qd::ColumnType::kCharacter);
  EXPECT_EQ(zip.length, 8);
  EXPECT_EQ(zip.text(0), "00501   ");
  EXPECT_EQ(zip.label, "Postal code");
  const auto& amount = ds->table.columns[1];
  EXPECT_EQ(amount.format.kind, qd::FormatKind::kFixed);
  EXPECT_EQ(qd::format_cell(amount, 1, 0), "    7.00");
  EXPECT_EQ(ds->table.columns[2].type, qd::ColumnType::kCharacter);
}

TEST(CsvDeclarations, DeclaredNumericRefusesText) {
  qd::Declarations d;
  d["A"].has_type = true;
  d["A"].type = qd::ColumnType::kNumeric;
  qd::DataTable table;
  const auto status = qd::parse_csv_text("a\n1\nxyz\n", "T", d, table);
  EXPECT_EQ(status.message, qd::DataSetMessage::kNotNumeric);
  EXPECT_EQ(status.args, (std::vector<std::string>{"xyz", "3", "T", "a"}));
}

TEST(CsvDeclarations, FormatOfTheOtherTypeIsRefused) {
  struct Case { const char* csv; const char* format; std::vector<std::string> args; };
  const Case cases[] = {
      {"a\n1\n", "$4.", {"$4.", "numeric", "a", "T"}},
      {"a\nxy\n", "8.2", {"8.2", "character", "a", "T"}},
      {"a\nxy\n", "BEST6.", {"BEST6.", "character", "a", "T"}},
  };
  for (const Case& c : cases) {
    qd::Declarations d;
    ASSERT_TRUE(qd::parse_format(c.format, d["A"].format).ok());
    qd::DataTable table;
    const auto status = qd::parse_csv_text(c.csv, "T", d, table);
    EXPECT_EQ(status.message, qd::DataSetMessage::kFormatMismatch) << c.format;
    EXPECT_EQ(status.args, c.args) << c.format;
  }
}

TEST(CsvDeclarations, UnknownKeyInSideFileIsRefused) {
  std::unique_ptr<qd::InputDataSet> ds;
  const auto status = qd::open_input_data_set(dataset_test::fixture_libraries(), "bad_schema", ds);
  EXPECT_EQ(status.message, qd::DataSetMessage::kBadSchema);
  EXPECT_EQ(ds, nullptr);
}

}  // namespace

namespace {

TEST(CsvLargeFile, LateTextValueRereadsPagesAlreadyDropped) {
  // Past 16 MiB the reader drops the mapped pages behind it; a column that turns character
  // on the last row must still get every earlier value back as text.
  dataset_test::ScratchFolder folder;
  std::string text = "n,code\n";
  const long rows = 1200000;
  text.reserve(static_cast<std::size_t>(rows) * 16 + 16);
  for (long r = 0; r < rows; ++r) {
    text += std::to_string(r);
    text += ',';
    text += std::to_string(1000000 + r);
    text += '\n';
  }
  text += "1,X1\n";
  folder.write("big.csv", text);
  ASSERT_GT(text.size(), std::size_t{16} << 20);
  qd::DataTable table;
  ASSERT_TRUE(qd::read_csv_file(folder.path() / "big.csv", "big", {}, table).ok());
  ASSERT_EQ(table.rows, rows + 1);
  EXPECT_EQ(table.columns[0].type, qd::ColumnType::kNumeric);
  const auto& code = table.columns[1];
  ASSERT_EQ(code.type, qd::ColumnType::kCharacter);
  EXPECT_EQ(code.text(0), "1000000");
  EXPECT_EQ(code.text(rows / 2), std::to_string(1000000 + rows / 2));
  EXPECT_EQ(code.text(rows - 1), std::to_string(1000000 + rows - 1));
  EXPECT_EQ(code.text(rows), "X1     ");
}

}  // namespace
