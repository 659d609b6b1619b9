// The chunked reader of the usable-record file gives back every record as written: records of
// a few columns straddling the chunks, records longer than a chunk, statuses without entries,
// and the file's last bytes (where the reader asks for less and less); a file that ends inside
// a record ends the step instead of giving a short record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_ops.h"
#include "host_fixture.h"
#include "mme/spill_record.h"
#include "state/group_work.h"

namespace {

struct WrittenRecord {
  std::int32_t status;
  std::vector<std::int32_t> indexes;  // entries + 2
  std::vector<double> values;         // entries + 2
};

struct ReaderCase {
  std::string name;
  std::vector<WrittenRecord> records;
  std::int64_t extra_reads;  // reads asked for past the records written
};

WrittenRecord make_record(std::int32_t status, std::int32_t entries, std::int32_t seed) {
  WrittenRecord r{status, {}, {}};
  if (!spill_status_has_entries(status)) return r;
  for (std::int32_t k = 0; k < entries + 2; ++k) {
    r.indexes.push_back(seed * 7 + k);
    r.values.push_back(seed + 0.25 * k);
  }
  return r;
}

std::int32_t entries_of(const WrittenRecord& r) {
  return r.indexes.empty() ? 0 : static_cast<std::int32_t>(r.indexes.size()) - 2;
}

const ReaderCase* g_case = nullptr;
std::vector<WrittenRecord> g_read;

int write_and_read() {
  const ReaderCase& c = *g_case;
  void* file = nullptr;
  if (open_spill_file(&file, kSpillKindUsable) != 0) return 1;
  for (const WrittenRecord& r : c.records) {
    if (write_spill_record(file, r.status, entries_of(r), r.indexes.data(), r.values.data()) != 0) return 1;
  }
  if (host_reset_utility_file(file, 0.0) < 0) return 1;
  GroupWork work{};
  work.pq = 0;  // no bound on a record's length
  SpillRecordReader reader(work, file);
  std::vector<std::int32_t> indexes(20002);
  std::vector<double> values(20002);
  const std::int64_t reads = static_cast<std::int64_t>(c.records.size()) + c.extra_reads;
  for (std::int64_t n = 0; n < reads; ++n) {
    std::int32_t entries = -1;
    const std::int32_t status = reader.read(&entries, indexes.data(), values.data());
    WrittenRecord r{status, {}, {}};
    if (spill_status_has_entries(status)) {
      r.indexes.assign(indexes.begin(), indexes.begin() + entries + 2);
      r.values.assign(values.begin(), values.begin() + entries + 2);
    } else if (entries != 0) {
      return 2;  // a status without entries gave some
    }
    g_read.push_back(r);
  }
  host_delete_utility_file(file, 1, nullptr);
  return 0;
}

class SpillRecordReading : public HostFixture {};

TEST_F(SpillRecordReading, EveryRecordComesBackAsWrittenAndAShortFileEndsTheStep) {
  std::vector<ReaderCase> cases;
  {
    // About 60 bytes a record: many chunks of 64 KB, records cut at their boundaries.
    ReaderCase c{"short records over many chunks", {}, 0};
    for (std::int32_t i = 0; i < 20000; ++i) c.records.push_back(make_record(kSpillUsable, 1 + i % 6, i));
    cases.push_back(c);
  }
  {
    ReaderCase c{"records longer than a chunk between short ones", {}, 0};
    for (std::int32_t i = 0; i < 40; ++i) {
      const std::int32_t entries = i % 4 == 0 ? 20000 : (i % 4 == 1 ? 70 : 3);
      c.records.push_back(make_record(kSpillUsable, entries, i));
    }
    cases.push_back(c);
  }
  {
    ReaderCase c{"statuses without entries", {}, 0};
    for (std::int32_t i = 0; i < 3000; ++i) {
      c.records.push_back(i % 3 == 0 ? make_record(9, 0, i) : make_record(kSpillResponseMissing, 4, i));
    }
    cases.push_back(c);
  }
  cases.push_back({"one record", {make_record(kSpillUsable, 2, 5)}, 0});
  for (const ReaderCase& c : cases) {
    g_case = &c;
    g_read.clear();
    EXPECT_EQ(run_step(&write_and_read).status, 0) << c.name;
    ASSERT_EQ(g_read.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(g_read[i].status, c.records[i].status) << c.name << ", record " << i;
      EXPECT_EQ(g_read[i].indexes, c.records[i].indexes) << c.name << ", record " << i;
      EXPECT_EQ(g_read[i].values, c.records[i].values) << c.name << ", record " << i;
    }
  }
  // One record more than the file holds: the step ends (the reader does not make one up).
  ReaderCase past{"a read past the last record", {make_record(kSpillUsable, 3, 1), make_record(kSpillUsable, 5, 2)}, 1};
  g_case = &past;
  g_read.clear();
  EXPECT_NE(run_step(&write_and_read).status, 0);
  EXPECT_EQ(g_read.size(), 2u);
  g_case = nullptr;
}

}  // namespace
