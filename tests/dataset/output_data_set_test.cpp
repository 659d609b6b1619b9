// Output data sets: values read back bit-exact (special missing values, signed zero,
// subnormals, texts that need quoting or look like numbers), nothing visible before a
// successful close, the refusal to replace an input of the step, and failed outputs.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "dataset/numeric_text.h"
#include "dataset/output_data_set.h"
#include "qor/abi/missing_value.h"
#include "test_support.h"

namespace qd = qor::host::dataset;

namespace {

// Builds a descriptor as a procedure passes it: a blank-padded name with its length, and zeros in
// the fields not set here. The name must fit into the name field.
VariableDescriptor describe(const char* name, std::int32_t type, std::int32_t length) {
  VariableDescriptor d{};
  std::memset(d.name, ' ', sizeof d.name);
  std::memcpy(d.name, name, std::strlen(name));
  d.name_length = static_cast<std::int32_t>(std::strlen(name));
  d.type = type;
  d.length = length;
  return d;
}

// Writes 13 rows through bound variables and reads them back. The output goes through fixed
// stages: create, add variables, open, write observations, close.
TEST(OutputDataSets, RoundTripIsBitExact) {
  dataset_test::ScratchFolder folder;
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  const double values[] = {0.1, 1.0 / 3.0, -0.0, std::numeric_limits<double>::denorm_min(),
                           1.3407807929942596e154, -2.5e-300, 123456789.0, 1e22,
                           missing_value(), special_missing_value('A'), special_missing_value('Z'),
                           special_missing_value('_'), -1.3407807929942596e154};
  // One text for each entry of values, since the write loop uses one index for both arrays.
  // Several look like a number or a missing value and must still come back as text.
  const char* texts[] = {"plain", "a,b", "say \"x\"", "001", " lead", "", "line\nbreak", "1e5",
                         ".", "x", "\xC3\xA9t\xC3\xA9", "y", "inf"};
  // The storage the output reads at each write. It has to live until the last observation has been
  // written.
  double number = 0;
  char text[12];
  auto out = qd::create_output_data_set(libraries, "result", false);
  const auto dn = describe("Pred", kVariableNumeric, 8);
  auto dt = describe("Label", kVariableCharacter, 12);
  const char label[] = "Predicted";
  auto dl = dn;
  // Only three bytes of the copied name are replaced, so the field now holds Lowd; the name_length
  // of 3 is what makes the name Low.
  std::memcpy(dl.name, "Low", 3);
  dl.name_length = 3;
  dl.label = label;
  dl.label_width = 9;
  dl.format_width = 8;
  dl.format_decimals = 3;
  std::memcpy(dl.format_name, "F", 1);
  dl.format_name_length = 1;
  ASSERT_TRUE(qd::add_output_variable(*out, dn, &number).ok());
  ASSERT_TRUE(qd::add_output_variable(*out, dt, text).ok());
  // Low is bound to the same variable as Pred, so the first and third columns receive the same
  // numbers.
  ASSERT_TRUE(qd::add_output_variable(*out, dl, &number).ok());
  ASSERT_TRUE(qd::open_output_data_set(*out).ok());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    number = values[i];
    // The buffer is blanked before each text, otherwise a short text would keep the tail of the
    // longer one before it.
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, texts[i], std::strlen(texts[i]));
    ASSERT_TRUE(qd::write_observation(*out).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "result.csv"));  // not before the close
  ASSERT_TRUE(qd::close_output_data_set(*out).ok());

  std::unique_ptr<qd::InputDataSet> back;
  const auto status = qd::open_input_data_set(libraries, "result", back);
  ASSERT_TRUE(status.ok()) << status.number();
  ASSERT_EQ(back->table.rows, static_cast<std::int64_t>(std::size(values)));
  const auto& pred = back->table.columns[0];
  const auto& lab = back->table.columns[1];
  EXPECT_EQ(lab.type, qd::ColumnType::kCharacter);
  // The longest text has 10 bytes, so a length of 12 can only come from the descriptor and not
  // from the values in the file.
  EXPECT_EQ(lab.length, 12);
  EXPECT_EQ(back->table.columns[2].label, "Predicted");
  EXPECT_EQ(back->table.columns[2].format.kind, qd::FormatKind::kFixed);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The bits are compared because -0.0 == 0.0 is true, so a lost sign would pass a plain
    // comparison.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pred.number(static_cast<std::int64_t>(i))), std::bit_cast<std::uint64_t>(values[i])) << i;
    std::string expected(texts[i]);
    expected.resize(12, ' ');
    EXPECT_EQ(lab.text(static_cast<std::int64_t>(i)), expected) << i;
  }
  // Values a data set may not hold (a reader refuses them) are still written to the last bit.
  for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    std::string written;
    // These values go through the text functions directly, without a data set around them.
    qd::append_number_text(written, v);
    double read = 0;
    ASSERT_EQ(qd::parse_numeric_field(written, read), qd::NumericField::kNumber) << written;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(v)) << written;
  }
  // No temporary file is left in the folder.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 2);  // result.csv and result.schema.json
}

// The text NA is written quoted: among texts that need quotes a bare NA would read back as a
// missing value, as R's write.csv writes one.
TEST(OutputDataSets, TextNaReadsBackAsText) {
  dataset_test::ScratchFolder folder;
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  const char* texts[] = {"a,b", "NA", "c,d", ""};
  char text[4];
  auto out = qd::create_output_data_set(libraries, "codes", false);
  ASSERT_TRUE(qd::add_output_variable(*out, describe("Region", kVariableCharacter, 4), text).ok());
  ASSERT_TRUE(qd::open_output_data_set(*out).ok());
  for (const char* t : texts) {
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, t, std::strlen(t));
    ASSERT_TRUE(qd::write_observation(*out).ok());
  }
  ASSERT_TRUE(qd::close_output_data_set(*out).ok());
  std::unique_ptr<qd::InputDataSet> back;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "codes", back).ok());
  const auto& region = back->table.columns[0];
  // The column may be longer than the two letters, so only the start is compared.
  EXPECT_EQ(region.text(1).substr(0, 2), "NA");
  EXPECT_EQ(region.text(3), std::string(static_cast<std::size_t>(region.length), ' '));
  // na_texts counts the NA that was kept as text, so the reader has told it from a missing value.
  EXPECT_EQ(region.na_texts, 1);
}

// The refusal follows the file and not its name: the data set is found again through a second
// library that points to the same folder.
TEST(OutputDataSets, RefusesToReplaceAnOpenInput) {
  dataset_test::ScratchFolder folder;
  folder.write("data.csv", "x\n1\n2\n");
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  libraries.assign("same", folder.path());
  std::unique_ptr<qd::InputDataSet> input;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "data", input).ok());
  for (const char* name : {"data", "SAME.data"}) {
    auto out = qd::create_output_data_set(libraries, name, false);
    // create returns an object even when it refuses. The error sits inside it and is what the
    // later calls return.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->state, qd::OutputDataSet::State::kFailed) << name;
    EXPECT_EQ(out->error.message, qd::DataSetMessage::kOverwriteInput) << name;
    double v = 0;
    // The variable itself is valid, so the message can only be the one stored at the create call.
    // The close reports it once more.
    EXPECT_EQ(qd::add_output_variable(*out, describe("y", kVariableNumeric, 8), &v).message, qd::DataSetMessage::kOverwriteInput);
    EXPECT_EQ(qd::close_output_data_set(*out).message, qd::DataSetMessage::kOverwriteInput);
  }
  std::unique_ptr<qd::InputDataSet> again;
  // Opening the same data set for reading a second time is allowed while the first reader is still
  // open.
  ASSERT_TRUE(qd::open_input_data_set(libraries, "data", again).ok());
  EXPECT_EQ(again->table.rows, 2);  // untouched
  // Both readers are released, so that no open input stands in the way of the replacement.
  input.reset();
  again.reset();
  // Once no step reads it, the data set can be replaced.
  auto out = qd::create_output_data_set(libraries, "data", false);
  // kDefining is the state in which variables can be added, so this time the create call has
  // succeeded.
  EXPECT_EQ(out->state, qd::OutputDataSet::State::kDefining);
}

TEST(OutputDataSets, FailuresAreKeptInTheOutput) {
  dataset_test::ScratchFolder folder;
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  struct Case { const char* name; qd::DataSetMessage message; };
  const Case cases[] = {
      {"../x", qd::DataSetMessage::kBadLibraryName},
      {"bad name", qd::DataSetMessage::kBadMemberName},
      {"nolib.x", qd::DataSetMessage::kUnknownLibrary},
  };
  for (const Case& c : cases) {
    auto out = qd::create_output_data_set(libraries, c.name, false);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(out->error.message, c.message) << c.name;
    // The write returns the reason for the failed create and not kOutputState, which it gives for
    // an output that was never opened.
    EXPECT_EQ(qd::write_observation(*out).message, c.message) << c.name;
  }
  double v = 0;
  auto dup = qd::create_output_data_set(libraries, "dup", false);
  ASSERT_TRUE(qd::add_output_variable(*dup, describe("y", kVariableNumeric, 8), &v).ok());
  // Names are compared without regard to case, so Y collides with y.
  EXPECT_EQ(qd::add_output_variable(*dup, describe("Y", kVariableNumeric, 8), &v).message, qd::DataSetMessage::kDuplicateVariable);
  auto order = qd::create_output_data_set(libraries, "order", false);
  EXPECT_EQ(qd::write_observation(*order).message, qd::DataSetMessage::kOutputState);
  // A failed output leaves no file behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(OutputDataSets, UniqueNamesAndCopiedInputVariables) {
  dataset_test::ScratchFolder folder;
  folder.write("in.csv", "id,grp\n7,a\n8,b\n");
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  std::unique_ptr<qd::InputDataSet> input;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "in", input).ok());
  // The last argument asks for unique names: the added id, which repeats a copied name, becomes
  // id1 instead of being refused as a duplicate.
  auto out = qd::create_output_data_set(libraries, "out", true);
  double pred = 0;
  // An empty list copies every input variable. They come first in the output, which makes id1 the
  // third column.
  ASSERT_TRUE(qd::copy_input_variables(*out, *input, {}).ok());
  ASSERT_TRUE(qd::add_output_variable(*out, describe("id", kVariableNumeric, 8), &pred).ok());
  ASSERT_TRUE(qd::open_output_data_set(*out).ok());
  // A group has to be entered before rows can be read, also without BY variables.
  ASSERT_TRUE(qd::next_by_group(*input));
  while (qd::read_next_row(*input)) {
    pred = input->table.columns[0].number(input->cursor.row) * 10;
    // The write takes id and grp from the input's current row and pred from the bound variable, so
    // it has to follow the read of that row.
    ASSERT_TRUE(qd::write_observation(*out).ok());
  }
  ASSERT_TRUE(qd::close_output_data_set(*out).ok());
  std::unique_ptr<qd::InputDataSet> back;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "out", back).ok());
  ASSERT_EQ(back->table.columns.size(), 3u);
  EXPECT_EQ(back->table.columns[2].name, "id1");
  EXPECT_EQ(back->table.columns[1].text(1), "b");
  // The second row has id 8, and ten times that is 80.
  EXPECT_EQ(back->table.columns[2].number(1), 80);
}

// Rows are written in groups: many rows, with copied input variables, bound numbers and bound
// texts, read back in their order; the rows taken before their input is closed keep its
// values, and those taken after have missing ones.
TEST(OutputDataSets, ManyRowsKeepTheirOrderAndTheirInputValues) {
  dataset_test::ScratchFolder folder;
  // Far more rows than a hand-written case would have, so that writing in groups and the order
  // across them are put to the test.
  constexpr int kRows = 40000;
  {
    std::ostringstream in;
    in << "id,grp\n";
    for (int i = 0; i < kRows; ++i) in << i << ",g" << i % 7 << "\n";
    folder.write("in.csv", in.str());
  }
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  std::unique_ptr<qd::InputDataSet> input;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "in", input).ok());
  auto out = qd::create_output_data_set(libraries, "out", false);
  double pred = 0;
  char tag[6];
  ASSERT_TRUE(qd::copy_input_variables(*out, *input, {}).ok());
  ASSERT_TRUE(qd::add_output_variable(*out, describe("pred", kVariableNumeric, 8), &pred).ok());
  ASSERT_TRUE(qd::add_output_variable(*out, describe("tag", kVariableCharacter, 6), tag).ok());
  ASSERT_TRUE(qd::open_output_data_set(*out).ok());
  ASSERT_TRUE(qd::next_by_group(*input));
  while (qd::read_next_row(*input)) {
    const auto i = input->cursor.row;
    // Every third prediction is missing, the others are a tenth of the row number. The check at
    // the end computes the same expression again.
    pred = i % 3 == 0 ? missing_value() : i * 0.1;
    char text[8];
    // The text is 6 characters long, such as "t0042 " for row 42, and fits the 8-byte buffer with
    // its NUL. The copy takes only the 6 bytes that tag holds.
    std::snprintf(text, sizeof text, "t%04d ", static_cast<int>(i % 10000));
    std::memcpy(tag, text, sizeof tag);
    ASSERT_TRUE(qd::write_observation(*out).ok());
  }
  // The detach must come before the reset: the output takes the copied variables from the input,
  // and the detach needs the input still alive.
  qd::detach_input(*out, *input);
  input.reset();
  pred = 1.5;
  std::memcpy(tag, "after ", 6);
  // This row comes after the input is gone: id is missing, while the bound pred and tag are
  // written as usual.
  ASSERT_TRUE(qd::write_observation(*out).ok());
  ASSERT_TRUE(qd::close_output_data_set(*out).ok());
  std::unique_ptr<qd::InputDataSet> back;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "out", back).ok());
  // The additional row is the one written after the detach.
  ASSERT_EQ(back->table.rows, kRows + 1);
  const auto& c = back->table.columns;
  ASSERT_EQ(c.size(), 4u);
  int bad = 0;
  for (int i = 0; i < kRows; ++i) {
    char expected_tag[8];
    std::snprintf(expected_tag, sizeof expected_tag, "t%04d ", i % 10000);
    const double p = c[2].number(i);
    // Bad rows are summed into one counter, so a broken order gives a single failure and not one
    // for each of 40000 rows. The exact comparison of p is right because numbers read back to the
    // same bits.
    bad += c[0].number(i) != i || c[1].text(i).substr(0, 2) != "g" + std::to_string(i % 7) ||
           (i % 3 == 0 ? !is_missing(p) : p != i * 0.1) || c[3].text(i) != expected_tag;
  }
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(is_missing(c[0].number(kRows)));
  EXPECT_EQ(c[2].number(kRows), 1.5);
  EXPECT_EQ(c[3].text(kRows).substr(0, 5), "after");
}

// Here the input is detached before the first write, so no row ever takes a value from it. The
// copied variables keep their place and type all the same.
TEST(OutputDataSets, CopiedVariablesOfAClosedInputAreMissing) {
  dataset_test::ScratchFolder folder;
  folder.write("in.csv", "id,grp\n7,a\n");
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  std::unique_ptr<qd::InputDataSet> input;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "in", input).ok());
  auto out = qd::create_output_data_set(libraries, "out", false);
  // Input variables are listed by number from 1, here id and grp.
  ASSERT_TRUE(qd::copy_input_variables(*out, *input, {1, 2}).ok());
  ASSERT_TRUE(qd::open_output_data_set(*out).ok());
  qd::detach_input(*out, *input);
  input.reset();
  ASSERT_TRUE(qd::write_observation(*out).ok());
  ASSERT_TRUE(qd::close_output_data_set(*out).ok());
  std::unique_ptr<qd::InputDataSet> back;
  ASSERT_TRUE(qd::open_input_data_set(libraries, "out", back).ok());
  ASSERT_EQ(back->table.rows, 1);
  EXPECT_TRUE(is_missing(back->table.columns[0].number(0)));
  // A missing character value is blank over the column's length, which is 1 for grp.
  EXPECT_EQ(back->table.columns[1].text(0), " ");
}

}  // namespace

namespace {

// Reads in binary mode, so that line ends are compared exactly as they were written.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An ordinary missing number is written as an empty field (read as missing by other readers
// of CSV files too), a special one as its text; a row of one missing number is "", not an
// empty line, and every row reads back.
TEST(OutputDataSets, MissingNumbersAreEmptyFields) {
  struct Case {
    const char* name;
    std::vector<const char*> variables;
    std::vector<std::vector<double>> rows;
    // The expected content of the whole CSV file, header line included.
    const char* text;
  };
  const Case cases[] = {
      {"ordinary and special", {"a", "b", "c"},
       {{1.5, missing_value(), special_missing_value('A')}, {missing_value(), 2, special_missing_value('_')}},
       "a,b,c\n1.5,,.A\n,2,._\n"},
      {"all missing", {"a", "b"}, {{missing_value(), missing_value()}}, "a,b\n,\n"},
      {"one column", {"y"}, {{missing_value()}, {3}, {missing_value()}}, "y\n\"\"\n3\n\"\"\n"},
  };
  for (const Case& c : cases) {
    dataset_test::ScratchFolder folder;
    qd::LibraryRegistry libraries;
    libraries.set_default(folder.path());
    auto out = qd::create_output_data_set(libraries, "out", false);
    // The vector gets its full size before its elements are bound, because growing it later could
    // move them away from the addresses the output holds.
    std::vector<double> values(c.variables.size());
    for (std::size_t j = 0; j < c.variables.size(); ++j) {
      ASSERT_TRUE(qd::add_output_variable(*out, describe(c.variables[j], kVariableNumeric, 8), &values[j]).ok());
    }
    ASSERT_TRUE(qd::open_output_data_set(*out).ok());
    for (const auto& row : c.rows) {
      // The assignment reuses the vector's storage, so the bound addresses stay valid. This holds
      // only while each row has as many values as there are variables.
      values = row;
      ASSERT_TRUE(qd::write_observation(*out).ok());
    }
    ASSERT_TRUE(qd::close_output_data_set(*out).ok());
    EXPECT_EQ(file_text(folder.path() / "out.csv"), c.text) << c.name;
    std::unique_ptr<qd::InputDataSet> back;
    ASSERT_TRUE(qd::open_input_data_set(libraries, "out", back).ok()) << c.name;
    ASSERT_EQ(back->table.rows, static_cast<std::int64_t>(c.rows.size())) << c.name;
    for (std::size_t j = 0; j < c.variables.size(); ++j) {
      const auto& column = back->table.columns[j];
      // A column of nothing but missing values must still come back as numeric.
      EXPECT_EQ(column.type, qd::ColumnType::kNumeric) << c.name << " " << j;
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        // A comparison of bits also tells the ordinary missing value from the special ones.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(column.number(static_cast<std::int64_t>(i))),
                  std::bit_cast<std::uint64_t>(c.rows[i][j]))
            << c.name << " row " << i << " column " << j;
      }
    }
  }
}

// A whole number is written in full, as an id or a level is spelled in the input, so that the
// output joins with it as text too; only past 16 digits, and for fractions, does the shortest
// form with an exponent stand. Each text reads back to the same bits.
TEST(OutputDataSets, WholeNumbersAreWrittenInFull) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1000000, "1000000"}, {100000, "100000"}, {-2000000, "-2000000"}, {1e15, "1000000000000000"},
      {9999999999999998, "9999999999999998"}, {1e16, "1e+16"}, {1e22, "1e+22"}, {0.5, "0.5"},
      {1.5e-7, "1.5e-07"}, {1234.5, "1234.5"}, {0, "0"}, {-0.0, "-0"},
  };
  for (const auto& c : cases) {
    std::string written;
    // The function appends to its argument, so each case starts with an empty string.
    qd::append_number_text(written, c.value);
    EXPECT_EQ(written, c.text) << c.value;
    double read = 0;
    ASSERT_EQ(qd::parse_numeric_field(written, read), qd::NumericField::kNumber) << written;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(c.value)) << written;
  }
}

}  // namespace
