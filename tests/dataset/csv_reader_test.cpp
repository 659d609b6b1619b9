// CSV reading: column types, every missing-value form with its payload, RFC 4180 quoting,
// numbers read to the last bit, side-file declarations, and the refused files with the
// message each one gets.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dataset/csv_reader.h"
#include "dataset/input_data_set.h"
#include "dataset/numeric_text.h"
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
      {"1.3407807929942596e154", 1.3407807929942596e154},  // the largest a data set may hold
      {"-1.3407807929942596e154", -1.3407807929942596e154},
      {"+3", 3.0},
      {" -12.5 ", -12.5},
      {"1e-400", 0.0},
      {".5", 0.5},
      {"-0", -0.0},
      {"9007199254740993", 9007199254740992.0},  // ties to even
  };
  for (const Case& c : cases) {
    const auto t = parse_ok(std::string("v\n") + c.text + "\n");
    ASSERT_EQ(t.columns[0].type, qd::ColumnType::kNumeric) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t.columns[0].number(0)), std::bit_cast<std::uint64_t>(c.expected)) << c.text;
  }
  // Numbers past that are read to the last bit too, and then refused by the reader (below).
  const Case large[] = {
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-INF", -std::numeric_limits<double>::infinity()},
      {"1e999", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : large) {
    double value = 0;
    ASSERT_EQ(qd::parse_numeric_field(c.text, value), qd::NumericField::kNumber) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(c.expected)) << c.text;
  }
}

// Plain decimals (most fields of a data file) against the C library's strtod, bit for bit:
// the spellings at the edges of the short forms (15 and 16 digits, the point first or last,
// leading zeros, negative zero) and a sweep of digit strings with the point at every place.
TEST(CsvNumbers, PlainDecimalsReadAsStrtodReadsThem) {
  const auto check = [](const std::string& text) {
    double value = 1;
    ASSERT_EQ(qd::parse_numeric_field(text, value), qd::NumericField::kNumber) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(expected)) << text;
  };
  for (const char* text :
       {"0", "-0", "-0.0", "0.0", "007", "-007.50", "5.", "-5.", ".5", "-.5", "999999999999999", "9999999999999999",
        "0.999999999999999", "0.9999999999999999", "99999999999999.9", "123456789012345678901234567890",
        "0.000000000000001", "0.00000000000000123", "4503599627370497", "9007199254740993", "-9007199254740993",
        "8.5", "0.1", "0.3", "15.1481", "-2.675", "1.0000000000000002", "1.00000000000000011"}) {
    check(text);
  }
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (int n = 0; n < 20000; ++n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const int length = 1 + static_cast<int>((state >> 33) % 18);
    std::string text = (state >> 60) % 3 == 0 ? "-" : "";
    std::uint64_t bits = state;
    for (int i = 0; i < length; ++i) {
      if (i % 16 == 15) bits = bits * 6364136223846793005u + 1442695040888963407u;
      text += static_cast<char>('0' + (bits >> (4 * (i % 16))) % 10);
    }
    const int point = static_cast<int>((state >> 40) % static_cast<std::uint64_t>(length + 1));
    if (point < length) text.insert(text.size() - static_cast<std::size_t>(point), ".");
    check(text);
  }
}

TEST(CsvNumbers, SpellingsThatAreNotNumbersMakeTextColumns) {
  for (const char* text : {"infinity", "nan", "0x10", "1,5", "--1", "+-1", "1.2.3", "..", "12abc"}) {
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

// Names that R writes (make.names: Informed.liking, X2020), names longer than 32 characters
// and others that break the rule are read under a valid spelling; the header's name is kept.
TEST(CsvHeader, NamesThatBreakTheRuleAreReadUnderAValidSpelling) {
  const std::string long_a = "Liking.after.the.product.information.was.given";  // 46 characters
  struct Case {
    const char* what;
    std::string header;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"R's name with a dot", "Consumer,Informed.liking", {"Consumer", "Informed_liking"}},
      {"digit first", "1x,y", {"_1x", "y"}},
      {"dash and blanks inside", "a,b-c, my name ", {"a", "b_c", "my_name"}},
      {"33 characters", "abcdefghijabcdefghijabcdefghijabc", {"abcdefghijabcdefghijabcdefghijab"}},
      {"long names alike in 32 characters", long_a + "," + long_a + "2," + long_a + "3",
       {"Liking_after_the_product_informa", "Liking_after_the_product_infor_2", "Liking_after_the_product_infor_3"}},
      {"a valid name keeps its name", "a.b,a_b", {"a_b_2", "a_b"}},
      {"in any letter case", "a.b,A_B_2,A_b", {"a_b_3", "A_B_2", "A_b"}},
      {"a character of several bytes is one underscore", "Gr\xC3\xB6\xC3\x9F" "e", {"Gr__e"}},
      {"a line break in a quoted name", "\"a\nb\"", {"a_b"}},
  };
  for (const Case& c : cases) {
    const auto t = parse_ok(c.header + "\n");
    ASSERT_EQ(t.columns.size(), c.names.size()) << c.what;
    // The header's names without the blanks around them and the quotes: kept where mapped.
    std::vector<std::string> written;
    std::stringstream header(c.header);
    for (std::string name; std::getline(header, name, ',');) {
      name.erase(name.find_last_not_of(' ') + 1);
      name.erase(0, name.find_first_not_of(' '));
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      written.push_back(name);
    }
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(t.columns[i].name, c.names[i]) << c.what;
      EXPECT_EQ(t.columns[i].written_name, c.names[i] == written[i] ? "" : written[i]) << c.what << " column " << i;
    }
  }
  // A side file declares a column under the name it is read under.
  qd::Declarations declared;
  declared["INFORMED_LIKING"].type = qd::ColumnType::kCharacter;
  declared["INFORMED_LIKING"].has_type = true;
  qd::DataTable table;
  ASSERT_TRUE(qd::parse_csv_text("Informed.liking\n5\n", "T", declared, table).ok());
  EXPECT_EQ(table.columns[0].type, qd::ColumnType::kCharacter);
}

// R's write.csv quotes every text and writes a missing one as a bare NA: among quoted texts a
// bare NA is a missing value. The text NA read as a level is counted, so that it can be told.
TEST(CsvMissing, BareNaAmongQuotedTextsIsMissing) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> values;  // of the first column, blanks cut
    int length;
    std::int64_t na_texts;
    bool declared_character = false;
  };
  const Case cases[] = {
      {"as R writes it", "s,y\n\"Male\",1\nNA,2\n\"Female\",3\n", {"Male", "", "Female"}, 6, 0},
      {"a quoted NA is a text", "s,y\n\"a\",1\n\"NA\",2\nNA,3\n", {"a", "NA", ""}, 2, 1},
      {"unquoted texts", "s,y\na,1\nNA,2\nb,3\n", {"a", "NA", "b"}, 2, 1},
      {"one text unquoted", "s,y\n\"a\",1\nb,2\nNA,3\n", {"a", "b", "NA"}, 2, 1},
      {"blanks are no texts", "s,y\n\"a\",1\n,2\nNA,3\n\" \",4\n", {"a", "", "", ""}, 1, 0},
      {"blanks around a bare NA", "s,y\n\"ab\",1\n NA ,2\n", {"ab", ""}, 2, 0},
      {"NA before the first text", "s,y\nNA,1\n\"1\",2\n\"a\",3\n", {"", "1", "a"}, 1, 0},
      {"NA before the first text, a number unquoted", "s,y\nNA,1\n1,2\nb,3\n", {"NA", "1", "b"}, 2, 1},
      {"a declared character column of bare NAs", "s,y\nNA,1\nNA,2\n", {"NA", "NA"}, 2, 2, true},
      {"a declared character column, texts quoted", "s,y\nNA,1\n\"1\",2\n", {"", "1"}, 1, 0, true},
  };
  for (const Case& c : cases) {
    qd::Declarations declarations;
    if (c.declared_character) {
      declarations["S"].type = qd::ColumnType::kCharacter;
      declarations["S"].has_type = true;
    }
    qd::DataTable table;
    ASSERT_TRUE(qd::parse_csv_text(c.text, "T", declarations, table).ok()) << c.what;
    const qd::Column& s = table.columns[0];
    ASSERT_EQ(s.type, qd::ColumnType::kCharacter) << c.what;
    EXPECT_EQ(s.length, c.length) << c.what;
    EXPECT_EQ(s.na_texts, c.na_texts) << c.what;
    ASSERT_EQ(table.rows, static_cast<std::int64_t>(c.values.size())) << c.what;
    for (std::size_t r = 0; r < c.values.size(); ++r) {
      std::string value(s.text(static_cast<std::int64_t>(r)));
      value.erase(value.find_last_not_of(' ') + 1);
      value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
      EXPECT_EQ(value, c.values[r]) << c.what << " row " << r;
    }
  }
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
      {"empty name", "a,,b\n", qd::DataSetMessage::kUnnamedColumn, {"2", "T"}},
      {"R's row names", "\"\",\"x\"\n\"1\",2\n", qd::DataSetMessage::kUnnamedColumn, {"1", "T"}},
      {"blanks only", "a,  ,b\n", qd::DataSetMessage::kUnnamedColumn, {"2", "T"}},
      {"no letter or digit", "a,...,b\n", qd::DataSetMessage::kUnmappableName, {"...", "2", "T"}},
      {"underscores only", "a,_-_\n", qd::DataSetMessage::kUnmappableName, {"_-_", "2", "T"}},
      {"letters of another alphabet", "a,\xE8\xBA\xAB\xE9\xAB\x98\n", qd::DataSetMessage::kUnmappableName,
       {"\xE8\xBA\xAB\xE9\xAB\x98", "2", "T"}},
      {"two valid names alike in letter case", "a.b,A_B,a_b\n", qd::DataSetMessage::kDuplicateVariable, {"a_b", "T"}},
      {"duplicate in other case", "Age,x,AGE\n", qd::DataSetMessage::kDuplicateVariable, {"AGE", "T"}},
      {"nothing", "\n\n", qd::DataSetMessage::kEmptyFile, {"T"}},
      {"short row", "a,b\n1,2\n3\n", qd::DataSetMessage::kWrongFieldCount, {"3", "T", "1", "2"}},
      {"long row", "a,b\n1,2,3\n", qd::DataSetMessage::kWrongFieldCount, {"2", "T", "3", "2"}},
      {"open quote", "a\n\"abc\n", qd::DataSetMessage::kUnterminatedQuote, {"2", "T"}},
      {"quote inside", "a\nab\"c\n", qd::DataSetMessage::kQuoteInField, {"2", "T"}},
      {"text after quote", "a\n\"ab\"c\n", qd::DataSetMessage::kQuoteInField, {"2", "T"}},
      // The files R writes otherwise than write.csv: the message names the writer and the fix.
      {"R's write.csv2", "\"Subject\";\"Reaction\"\n\"a\";249,56\n", qd::DataSetMessage::kSemicolonFields, {"1", "T"}},
      {"semicolons before a quote", "Subject;Name\n1;\"a\"\n", qd::DataSetMessage::kSemicolonFields, {"2", "T"}},
      {"write.table's qmethod = \"escape\"", "\"id\",\"note\"\n1,\"say \\\"hi\\\"\"\n2,\"plain\"\n",
       qd::DataSetMessage::kEscapedQuote, {"2", "T"}},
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

namespace {

// The chunked read against the single pass: the same table to the last bit (types, lengths,
// numbers, blank-padded texts, formats, labels) or the same refusal with the same line.
// Small texts are cut into many chunks by the parse's own knobs (no size threshold, four
// threads, four chunks each).
std::string rows_of(int count, const std::function<std::string(int)>& row) {
  std::string text;
  for (int r = 0; r < count; ++r) text += row(r);
  return text;
}

void expect_same_table(const qd::DataTable& a, const qd::DataTable& b, const std::string& what) {
  ASSERT_EQ(a.rows, b.rows) << what;
  ASSERT_EQ(a.columns.size(), b.columns.size()) << what;
  for (std::size_t c = 0; c < a.columns.size(); ++c) {
    const qd::Column& x = a.columns[c];
    const qd::Column& y = b.columns[c];
    EXPECT_EQ(x.name, y.name) << what;
    EXPECT_EQ(x.type, y.type) << what << " column " << x.name;
    EXPECT_EQ(x.length, y.length) << what << " column " << x.name;
    EXPECT_EQ(x.format.kind, y.format.kind) << what << " column " << x.name;
    EXPECT_EQ(x.label, y.label) << what << " column " << x.name;
    ASSERT_EQ(x.numbers.size(), y.numbers.size()) << what << " column " << x.name;
    for (std::size_t r = 0; r < x.numbers.size(); ++r) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(x.numbers[r]), std::bit_cast<std::uint64_t>(y.numbers[r]))
          << what << " column " << x.name << " row " << r;
    }
    EXPECT_TRUE(x.chars == y.chars) << what << " column " << x.name;
  }
}

TEST(CsvChunked, SameTableAsTheSinglePass) {
  struct Case {
    const char* what;
    std::string text;
    qd::Declarations declarations;
    bool chunked;  // read in chunks (else the single pass reads it)
  };
  qd::Declarations lengths;
  lengths["NAME"].length = 3;
  lengths["CODE"].type = qd::ColumnType::kCharacter;
  lengths["CODE"].has_type = true;
  lengths["X"].type = qd::ColumnType::kNumeric;
  lengths["X"].has_type = true;
  lengths["X"].label = "Covariate";
  qd::Declarations formats;
  ASSERT_TRUE(qd::parse_format("$6.", formats["NAME"].format).ok());
  ASSERT_TRUE(qd::parse_format("8.2", formats["X"].format).ok());
  const auto plain = [](int r) {
    return std::to_string(r) + "," + std::to_string(r * 0.37) + ",n" + std::to_string(r % 7) + "," +
           (r % 11 == 0 ? "." : std::to_string(r % 5)) + "\n";
  };
  const Case cases[] = {
      {"numbers and texts", "id,x,name,code\n" + rows_of(400, plain), {}, true},
      {"character only in the last chunk", "id,x,name,code\n" + rows_of(400, plain) + "1,2,n,K9\n", {}, true},
      {"character only in the first row", "id,x,name,code\n1,2,n,K9\n" + rows_of(400, plain), {}, true},
      {"character in a middle chunk",
       "a,b\n" + rows_of(400, [](int r) { return std::to_string(r) + "," + (r == 200 ? "x" : "1e3") + "\n"; }), {}, true},
      {"longest value in a middle chunk",
       "a,b\n" + rows_of(400, [](int r) { return "t" + std::string(r == 217 ? 40 : r % 5, 'z') + ",1\n"; }), {}, true},
      {"crlf line ends", "id,x,name,code\r\n" + rows_of(400, [&](int r) {
                           std::string row = plain(r);
                           row.insert(row.size() - 1, "\r");
                           return row;
                         }), {}, true},
      {"empty lines, some in runs",
       "a,b\n\n" + rows_of(400, [](int r) { return std::string(r % 9 == 0 ? "\n\r\n\n" : "") + std::to_string(r) + ",v\n"; }) +
           "\n\n",
       {}, true},
      {"a run of empty lines longer than a chunk", "a,b\n1,2\n" + std::string(3000, '\n') + "3,4\n", {}, true},
      {"last line without a line feed", "a,b\n" + rows_of(300, [](int r) { return std::to_string(r) + ",w\n"; }) + "7,tail",
       {}, true},
      {"last line a carriage return", "a\n" + rows_of(300, [](int r) { return std::to_string(r) + "\n"; }) + "\r", {}, true},
      {"empty values", "a,b,c\n" + rows_of(300, [](int r) { return r % 3 == 0 ? ",,\n" : "1,,x\n"; }), {}, true},
      {"declared length, type and label",
       "id,x,name,code\n" + rows_of(400, [](int r) {
         return std::to_string(r) + "," + std::to_string(r) + ",ab\xC3\xA9z" + std::to_string(r) + "," +
                std::to_string(r % 4) + "\n";
       }),
       lengths, true},
      {"declared formats", "id,x,name,code\n" + rows_of(400, plain), formats, true},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n" + rows_of(300, [](int r) { return std::to_string(r) + ",1\n"; }), {}, true},
      {"a quote after the header",
       "a,b\n" + rows_of(300, [](int r) { return std::to_string(r) + (r == 250 ? ",\"q,\nr\"\n" : ",s\n"); }), {}, false},
      {"quotes in the header only", "\"a\",\"b\"\n" + rows_of(300, [](int r) { return std::to_string(r) + ",1\n"; }), {}, true},
  };
  for (const Case& c : cases) {
    qd::DataTable serial;
    qd::ChunkedParse single;
    single.min_bytes = std::size_t{1} << 40;
    const auto s = qd::parse_csv_text(c.text, "T", c.declarations, serial, nullptr, single);
    qd::DataTable chunked;
    int chunks = -1;
    qd::ChunkedParse many;
    many.min_bytes = 0;
    many.threads = 4;
    many.chunks_read = &chunks;
    const auto p = qd::parse_csv_text(c.text, "T", c.declarations, chunked, nullptr, many);
    EXPECT_EQ(s.message, p.message) << c.what;
    EXPECT_EQ(s.args, p.args) << c.what;
    if (c.chunked) {
      EXPECT_GE(chunks, 8) << c.what;
    } else {
      EXPECT_EQ(chunks, 0) << c.what;
    }
    if (s.ok() && p.ok()) expect_same_table(serial, chunked, c.what);
  }
}

// A fault anywhere sends the text to the single pass: the message names the line in the
// whole file, also for a fault deep in a late chunk.
// A text without quotes is read in chunks: the text NA of a character column is a level there
// too, and counted.
TEST(CsvChunked, TextNaIsCounted) {
  const std::string text =
      "s,y\n" + rows_of(400, [](int r) { return std::string(r % 10 == 0 ? "NA" : "t" + std::to_string(r % 3)) + ",1\n"; });
  qd::ChunkedParse chunked;
  chunked.min_bytes = 0;
  chunked.threads = 3;
  int chunks = 0;
  chunked.chunks_read = &chunks;
  qd::DataTable table;
  ASSERT_TRUE(qd::parse_csv_text(text, "T", {}, table, nullptr, chunked).ok());
  EXPECT_GT(chunks, 0);
  EXPECT_EQ(table.columns[0].na_texts, 40);
}

TEST(CsvChunked, FaultsGetTheSinglePassMessage) {
  qd::Declarations numeric;
  numeric["B"].type = qd::ColumnType::kNumeric;
  numeric["B"].has_type = true;
  qd::Declarations format;
  ASSERT_TRUE(qd::parse_format("8.2", format["B"].format).ok());
  const auto row = [](int r) { return std::to_string(r) + ",1\n"; };
  struct Case {
    const char* what;
    std::string text;
    qd::Declarations declarations;
    qd::DataSetMessage message;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"short row in a late chunk", "a,b\n" + rows_of(390, row) + "5\n" + rows_of(5, row), {},
       qd::DataSetMessage::kWrongFieldCount, {"392", "T", "1", "2"}},
      {"long row after empty lines", "a,b\n\n\n" + rows_of(200, row) + "\r\n5,6,7\n", {},
       qd::DataSetMessage::kWrongFieldCount, {"205", "T", "3", "2"}},
      {"text under a declared number", "a,b\n" + rows_of(300, row) + "1,x\n", numeric,
       qd::DataSetMessage::kNotNumeric, {"x", "302", "T", "b"}},
      {"text under a declared number in the first record", "a,b\n1,x\n" + rows_of(300, row), numeric,
       qd::DataSetMessage::kNotNumeric, {"x", "2", "T", "b"}},
      {"NUL byte", "a,b\n" + rows_of(300, row) + "1,2" + std::string(1, '\0') + "\n", {},
       qd::DataSetMessage::kNulByte, {"302", "T"}},
      {"format of the other type", "a,b\n" + rows_of(300, row) + "1,x\n", format,
       qd::DataSetMessage::kFormatMismatch, {"8.2", "character", "b", "T"}},
  };
  for (const Case& c : cases) {
    qd::DataTable table;
    qd::ChunkedParse many;
    many.min_bytes = 0;
    many.threads = 4;
    const auto status = qd::parse_csv_text(c.text, "T", c.declarations, table, nullptr, many);
    EXPECT_EQ(status.message, c.message) << c.what;
    EXPECT_EQ(status.args, c.args) << c.what;
  }
}

// A number that is not finite, or whose square is not, is refused where the data set is read:
// the message names the value as written, its variable and the line its record starts on
// (counted over empty lines and quoted line breaks), whether the records are read in one pass
// or in chunks; the first such value in the file is named. Tiny numbers are kept.
TEST(CsvNumbers, ValuesTooLargeForAFitAreRefusedWithTheirLine) {
  const auto row = [](int r) { return std::to_string(r) + ",1.5\n"; };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> args;  // empty: read, not refused
  };
  const Case cases[] = {
      {"inf in the second column", "a,b\n1,2\n3,inf\n", {"inf", "b", "3", "T"}},
      {"-inf with blanks", "a,b\n1, -INF \n", {"-INF", "b", "2", "T"}},
      {"the largest double", "a,b\n1.7976931348623157e308,2\n", {"1.7976931348623157e308", "a", "2", "T"}},
      {"an overflow", "a,b\n1,2\n\n-1e400,3\n", {"-1e400", "a", "4", "T"}},
      {"just past the square root of the largest double", "a,b\n1,1.3407807929942597e154\n",
       {"1.3407807929942597e154", "b", "2", "T"}},
      {"after a quoted line break", "a,c,b\n1,\"x\ny\",2\n3,z,1e155\n", {"1e155", "b", "4", "T"}},
      {"the first of two in the file", "a,b\n1,2\n3,inf\ninf,4\n", {"inf", "b", "3", "T"}},
      {"late in a chunked read", "a,b\n" + rows_of(390, row) + "7,1e300\n" + rows_of(5, row), {"1e300", "b", "392", "T"}},
      {"in a column that is text", "a,b\n1,inf\n2,x\n", {}},
      {"tiny and subnormal numbers", "a,b\n1e-320,4.9406564584124654e-324\n-1e-300,0\n", {}},
  };
  for (const Case& c : cases) {
    for (const bool chunked : {false, true}) {
      qd::DataTable table;
      qd::ChunkedParse how;
      how.min_bytes = chunked ? 0 : std::size_t{1} << 40;
      how.threads = 4;
      const auto status = qd::parse_csv_text(c.text, "T", {}, table, nullptr, how);
      if (c.args.empty()) {
        EXPECT_TRUE(status.ok()) << c.what;
        continue;
      }
      EXPECT_EQ(status.message, qd::DataSetMessage::kUnusableNumber) << c.what;
      EXPECT_EQ(status.args, c.args) << c.what << (chunked ? " (chunked)" : "");
    }
  }
}

}  // namespace
