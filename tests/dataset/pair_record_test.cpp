// The record of a replacement of a data set's two files: which pairs a reader takes when a
// record lies beside them (the old pair, the new pair, files changed by hand since) and which
// it refuses (the new side file beside a CSV file that is not the new one, a record it cannot
// read); and the digest the record compares files by.

#include "dataset/pair_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dataset/input_data_set.h"
#include "test_support.h"

namespace qd = qor::host::dataset;

namespace {

const std::string kOldSide = R"({"variables": {"x": {"label": "before"}}})";
const std::string kNewSide = R"({"variables": {"x": {"label": "after"}, "y": {"type": "numeric", "label": "new"}}})";
const std::string kEditedSide = R"({"variables": {"x": {"label": "by hand"}}})";
const std::string kOldCsv = "x\n1\n2\n";
const std::string kNewCsv = "x,y\n1,3\n2,4\n";

struct PairCase {
  const char* name;
  std::optional<std::string> side;     // the side file beside the CSV file (none: no side file)
  std::string csv;
  std::optional<std::string> record;   // the record's text (none: no record)
  qd::DataSetMessage expected;
};

std::string record_of(const std::optional<std::string>& old_side, const std::string& new_side, const std::string& new_csv) {
  qd::PairRecord record;
  if (old_side) record.old_side = qd::digest_of_text(*old_side);
  record.new_side = qd::digest_of_text(new_side);
  record.new_csv = qd::digest_of_text(new_csv);
  return qd::format_pair_record(record);
}

class PairRecords : public ::testing::TestWithParam<PairCase> {};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

TEST_P(PairRecords, ReaderRefusesOnlyAMismatchedPair) {
  const PairCase& c = GetParam();
  dataset_test::ScratchFolder folder;
  folder.write("p.csv", c.csv);
  if (c.side) folder.write("p.schema.json", *c.side);
  if (c.record) folder.write(".p.csv.qorpair", *c.record);
  qd::LibraryRegistry libraries;
  libraries.set_default(folder.path());
  std::unique_ptr<qd::InputDataSet> input;
  const qd::DataSetStatus status = qd::open_input_data_set(libraries, "p", input);
  EXPECT_EQ(status.message, c.expected) << (status.args.empty() ? "" : status.args[0]);
  if (c.expected == qd::DataSetMessage::kNone) {
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->table.columns.size(), c.csv == kNewCsv ? 2u : 1u);
  }
}

const std::string kRecord = record_of(kOldSide, kNewSide, kNewCsv);

INSTANTIATE_TEST_SUITE_P(
    DataSets, PairRecords,
    ::testing::Values(
        // Killed before the first rename, after both, or between them.
        PairCase{"old_pair", kOldSide, kOldCsv, kRecord, qd::DataSetMessage::kNone},
        PairCase{"new_pair", kNewSide, kNewCsv, kRecord, qd::DataSetMessage::kNone},
        PairCase{"new_side_file_beside_the_old_csv_file", kNewSide, kOldCsv, kRecord,
                 qd::DataSetMessage::kInterruptedReplacement},
        PairCase{"new_side_file_where_there_was_none", kNewSide, kOldCsv, record_of(std::nullopt, kNewSide, kNewCsv),
                 qd::DataSetMessage::kInterruptedReplacement},
        // The same pair without a record is read as ever: nothing tells it apart from a pair made by hand.
        PairCase{"no_record", kNewSide, kOldCsv, std::nullopt, qd::DataSetMessage::kNone},
        // A side file that did not change fits either CSV file; so does a CSV file written again unchanged.
        PairCase{"unchanged_side_file", kOldSide, kOldCsv, record_of(kOldSide, kOldSide, kNewCsv),
                 qd::DataSetMessage::kNone},
        PairCase{"unchanged_csv_file", kNewSide, kOldCsv, record_of(kOldSide, kNewSide, kOldCsv),
                 qd::DataSetMessage::kNone},
        // The way out the message offers, and a side file changed since: the record no longer describes them.
        PairCase{"side_file_deleted", std::nullopt, kOldCsv, kRecord, qd::DataSetMessage::kNone},
        PairCase{"side_file_edited", kEditedSide, kOldCsv, kRecord, qd::DataSetMessage::kNone},
        PairCase{"record_that_is_not_one", kNewSide, kOldCsv, std::string("qor pair record 1\nold-side 12\n"),
                 qd::DataSetMessage::kUnreadablePairRecord}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// The digest of a file read in pieces is the digest of its text in one piece; a change of one
// byte, or two words trading places, changes it.
TEST(PairRecordDigest, TellsFilesOfOneSizeApart) {
  std::string text;
  for (std::size_t i = 0; text.size() < (std::size_t{3} << 20) + 7; ++i) text += std::to_string(i * 2654435761u) + ",";
  dataset_test::ScratchFolder folder;
  folder.write("big.csv", text);
  qd::FileDigest from_file;
  ASSERT_TRUE(qd::digest_of_file(folder.path() / "big.csv", from_file));
  EXPECT_EQ(from_file, qd::digest_of_text(text));
  EXPECT_EQ(from_file.bytes, text.size());

  std::string one_byte = text;
  one_byte[one_byte.size() / 2] ^= 1;
  EXPECT_NE(qd::digest_of_text(one_byte), from_file);
  std::string swapped = text;
  std::swap_ranges(swapped.begin() + 64, swapped.begin() + 72, swapped.begin() + 96);
  ASSERT_NE(swapped, text);
  EXPECT_NE(qd::digest_of_text(swapped), from_file);

  qd::FileDigest none;
  ASSERT_TRUE(qd::digest_of_file(folder.path() / "none.csv", none));
  EXPECT_FALSE(none.exists);
}

// A record reads back as written, and a text that is not a record is refused.
TEST(PairRecordDigest, RecordReadsBack) {
  qd::PairRecord record;
  record.new_side = qd::digest_of_text(kNewSide);
  record.new_csv = qd::digest_of_text(kNewCsv);
  qd::PairRecord read;
  ASSERT_TRUE(qd::parse_pair_record(qd::format_pair_record(record), read));
  EXPECT_EQ(read.old_side, record.old_side);
  EXPECT_EQ(read.new_side, record.new_side);
  EXPECT_EQ(read.new_csv, record.new_csv);
  for (const char* broken : {"", "qor pair record 2\n", "qor pair record 1\nold-side absent\nnew-side 3 zz\nnew-csv absent\n"}) {
    EXPECT_FALSE(qd::parse_pair_record(broken, read)) << broken;
  }
}

}  // namespace
