// Records of the utility files written and read back through the stand-in host: record
// sizes (a decoding out of step would misread the records after it), the header-only
// statuses, a record longer than the equations, and the bytes of the file description.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/host_ops.h"
#include "levelize_harness.h"
#include "mme/spill_record.h"
#include "state/proc_state.h"

namespace {

TEST(SpillRecord, RecordsReadBackInStep) {
  levelize_test::LevelizeHarness live_host;
  auto state = std::make_unique<ProcState>();
  SpillFiles files{};
  state->work.spill_files = &files;
  ASSERT_EQ(open_spill_file(&files.usable_file, kSpillKindUsable), 0);
  struct Case {
    const char* what;
    std::int32_t status;
    std::vector<std::int32_t> indexes;  // L entries, fixed count, repeated level
    std::vector<double> values;         // L entries, response, weight
  };
  const Case cases[] = {
      {"empty full record", 0, {0, -1}, {2.5, 1}},
      {"missing product: header only", 9, {}, {}},
      {"three entries", 2, {0, 4, 9, 2, 3}, {1, 0.5, -2, 7, 1}},
      {"status 10 is header only", 10, {}, {}},
      {"fixed not placed", 11, {3, 1, -1}, {4, 8, 1}},
  };
  for (const Case& c : cases) {
    const std::int32_t entries = c.indexes.empty() ? 0 : static_cast<std::int32_t>(c.indexes.size()) - 2;
    ASSERT_EQ(write_spill_record(files.usable_file, c.status, entries, c.indexes.data(), c.values.data()), 0);
  }
  ASSERT_EQ(host_reset_utility_file(files.usable_file, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int32_t> indexes(8, -7);
    std::vector<double> values(8, -7.0);
    std::int32_t entries = -1;
    ASSERT_EQ(read_spill_record(state->work, files.usable_file, &entries, indexes.data(), values.data()), c.status);
    if (c.indexes.empty()) {
      EXPECT_EQ(entries, 0);
      EXPECT_EQ(indexes[0], -7);  // buffers untouched
      continue;
    }
    EXPECT_EQ(entries, static_cast<std::int32_t>(c.indexes.size()) - 2);
    EXPECT_EQ(std::vector<std::int32_t>(indexes.begin(), indexes.begin() + entries + 2), c.indexes);
    EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + entries + 2), c.values);
  }
  EXPECT_EQ(spill_record_bytes(0), 32);
  close_spill_files(state->work);
  EXPECT_EQ(files.usable_file, nullptr);
}

// A long record whose columns follow one another (1,500 dense covariates, say) holds its first
// column in place of every column index, and reads back whole: the file holds that record's
// bytes and no more. Records of a few columns, and long ones with a gap, keep every index.
TEST(SpillRecord, RecordOfFollowingColumnsHoldsItsFirstColumn) {
  levelize_test::LevelizeHarness live_host;
  auto state = std::make_unique<ProcState>();
  SpillFiles files{};
  state->work.spill_files = &files;
  struct Case {
    const char* what;
    std::int32_t entries;
    std::int32_t first;
    std::int32_t gap_at;   // the entry from which the columns skip one (-1: none)
    std::int64_t bytes;    // the record's bytes in the file
  };
  const Case cases[] = {
      {"100 following columns", 100, 3, -1, 8 + 3 * 4 + 102 * 8},
      {"100 columns with a gap", 100, 3, 50, 8 + 102 * 12},
      {"62 following columns: the short form", 62, 0, -1, 8 + 64 * 12},
      {"63 following columns", 63, 0, -1, 8 + 3 * 4 + 65 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open_spill_file(&files.usable_file, kSpillKindUsable), 0);
    std::vector<std::int32_t> indexes;
    std::vector<double> values;
    for (std::int32_t k = 0; k < c.entries; ++k) {
      indexes.push_back(c.first + k + (c.gap_at >= 0 && k >= c.gap_at ? 1 : 0));
      values.push_back(0.5 * k - 3);
    }
    indexes.insert(indexes.end(), {c.entries - 1, 7});  // the fixed count, the repeated level
    values.insert(values.end(), {42.0, 2.0});           // the response, the weight
    ASSERT_EQ(write_spill_record(files.usable_file, kSpillResponseMissing, c.entries, indexes.data(), values.data()), 0);
    ASSERT_EQ(host_reset_utility_file(files.usable_file, 0), 0);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(c.bytes));
    EXPECT_EQ(host_read_utility_file(files.usable_file, bytes.data(), c.bytes), 0);
    unsigned char more = 0;
    EXPECT_LT(host_read_utility_file(files.usable_file, &more, 1), 0);  // nothing after the record
    ASSERT_EQ(host_reset_utility_file(files.usable_file, 0), 0);
    std::vector<std::int32_t> read_indexes(c.entries + 2, -9);
    std::vector<double> read_values(c.entries + 2, -9.0);
    std::int32_t entries = -1;
    EXPECT_EQ(read_spill_record(state->work, files.usable_file, &entries, read_indexes.data(), read_values.data()),
              kSpillResponseMissing);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(read_indexes, indexes);
    EXPECT_EQ(read_values, values);
  }
  close_spill_files(state->work);
}

// A record longer than the group's p + q columns (a file the data pass did not write) ends
// the step with 1012 before anything is read into the buffers.
std::vector<std::int32_t> g_indexes_after_read;

int read_record_longer_than_the_equations() {
  auto state = std::make_unique<ProcState>();
  SpillFiles files{};
  state->work.spill_files = &files;
  state->work.pq = 2;
  open_spill_file(&files.usable_file, kSpillKindUsable);
  const std::int32_t written_indexes[] = {0, 1, 2, 3, 4, -1};
  const double written_values[] = {1, 1, 1, 1, 4, 1};
  write_spill_record(files.usable_file, 0, 4, written_indexes, written_values);
  host_reset_utility_file(files.usable_file, 0);
  g_indexes_after_read.assign(4, -7);
  std::vector<double> values(4, -7.0);
  std::int32_t entries = -1;
  read_spill_record(state->work, files.usable_file, &entries, g_indexes_after_read.data(), values.data());
  return 0;
}

TEST(SpillRecord, RecordLongerThanTheEquationsEndsTheStep) {
  levelize_test::LevelizeHarness live_host;
  const StepResult result =
      host_run_step(live_host.runtime(), HostStep{"TOVARIN", "", 1, {}}, &read_record_longer_than_the_equations);
  EXPECT_EQ(result.status, 1012);
  EXPECT_EQ(g_indexes_after_read, std::vector<std::int32_t>(4, -7));
}

TEST(SpillRecord, FileDescriptionBytes) {
  struct Case {
    std::uint16_t kind;
    const char* member;
  };
  for (const Case& c : {Case{kSpillKindUsable, "UTDATA  "}, Case{kSpillKindAll, "UTOUT   "}}) {
    unsigned char d[kSpillDescriptionSize];
    std::memset(d, 0xAB, sizeof d);
    fill_spill_description(d, c.kind);
    EXPECT_EQ(std::memcmp(d, "WORK    ", 8), 0);
    EXPECT_EQ(d[48] | d[49] << 8, c.kind);
    EXPECT_EQ(std::memcmp(d + 50, c.member, 8), 0);
    EXPECT_EQ(std::memcmp(d + 82, "UTILITY ", 8), 0);
    const unsigned char tail[8] = {0x08, 0x00, 0x00, 0x82, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(d + 120, tail, 8), 0);
    int stray = 0;
    for (int i = 0; i < kSpillDescriptionSize; ++i) {
      const bool set = i < 8 || (i >= 48 && i < 58) || (i >= 82 && i < 90) || (i >= 120 && i < 128);
      if (!set && d[i] != 0) ++stray;
    }
    EXPECT_EQ(stray, 0);
  }
}

}  // namespace
