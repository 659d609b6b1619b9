// Utility files (fixed records appended, read back after rewinds and resets) and the host
// sort of 8- and 16-byte records by their double key: stable, missing values first, and the
// driver closure called before the record routines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dataset/sort_service.h"
#include "dataset/record_file.h"
#include "qor/abi/missing_value.h"
#include "qor/host/host.h"
#include "qor/host/parallel.h"

namespace qd = qor::host::dataset;

namespace {

TEST(BufferedRecordFiles, RecordsRoundTripAcrossBufferBoundaries) {
  auto file = qd::BufferedRecordFile::create();
  ASSERT_NE(file, nullptr);
  // 24-byte records: 100000 of them cross many 64 KiB buffers, and records straddle them.
  struct Rec { double a; std::int64_t b; double c; };
  for (std::int64_t i = 0; i < 100000; ++i) {
    const Rec r{i * 0.5, i, -static_cast<double>(i)};
    ASSERT_EQ(file->append(&r, sizeof r), qd::kUtilityOk);
  }
  EXPECT_EQ(file->size(), 100000 * 24);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(file->reset(0), qd::kUtilityOk);
    std::int64_t bad = 0;
    Rec r{};
    for (std::int64_t i = 0; i < 100000; ++i) {
      ASSERT_EQ(file->read(&r, sizeof r), qd::kUtilityOk);
      bad += r.b != i || r.a != i * 0.5 || r.c != -static_cast<double>(i);
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(file->read(&r, sizeof r), qd::kUtilityEnd);
  }
}

TEST(BufferedRecordFiles, ResetForWritingEmptiesTheFile) {
  auto file = qd::BufferedRecordFile::create();
  const double x = 1.5;
  ASSERT_EQ(file->append(&x, 8), qd::kUtilityOk);
  ASSERT_EQ(file->rewind(), qd::kUtilityOk);
  ASSERT_EQ(file->reset(-2), qd::kUtilityOk);
  EXPECT_EQ(file->size(), 0);
  double y = 0;
  EXPECT_EQ(file->read(&y, 8), qd::kUtilityEnd);
  const double z = 2.5;
  ASSERT_EQ(file->append(&z, 8), qd::kUtilityOk);
  ASSERT_EQ(file->reset(0), qd::kUtilityOk);
  ASSERT_EQ(file->read(&y, 8), qd::kUtilityOk);
  EXPECT_EQ(y, 2.5);
  EXPECT_EQ(file->reset(3), qd::kUtilityBadArgument);
  EXPECT_EQ(file->read(&y, -1), qd::kUtilityBadArgument);
}

TEST(BufferedRecordFiles, ReadsSeeRecordsAppendedAfterTheRewind) {
  auto file = qd::BufferedRecordFile::create();
  double v = 1;
  file->append(&v, 8);
  file->rewind();
  v = 2;
  file->append(&v, 8);
  double a = 0;
  double b = 0;
  ASSERT_EQ(file->read(&a, 8), qd::kUtilityOk);
  ASSERT_EQ(file->read(&b, 8), qd::kUtilityOk);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// Records stay in memory within the budget shared by all files; the file that would pass it
// moves to disk in the middle of a read pass and every record still reads back in order,
// also after a rewind; emptying the file brings it back to memory and frees its blocks.
TEST(BufferedRecordFiles, FilesPastTheMemoryBudgetMoveToDisk) {
  constexpr std::int64_t kBlock = qd::BufferedRecordFile::kBlockBytes;
  const std::int64_t before = qd::BufferedRecordFile::memory_in_use();
  const std::int64_t budget = qd::BufferedRecordFile::set_memory_budget(before + 3 * kBlock);
  auto first = qd::BufferedRecordFile::create();
  auto second = qd::BufferedRecordFile::create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // 20-byte records (not a divisor of the block): some straddle two blocks.
  struct Rec { std::int64_t i; double x; std::int32_t j; } __attribute__((packed));
  static_assert(sizeof(Rec) == 20);
  const std::int64_t per_block = kBlock / 20 + 1;
  auto put = [](qd::BufferedRecordFile& f, std::int64_t from, std::int64_t to) {
    for (std::int64_t i = from; i < to; ++i) {
      const Rec r{i, i * 0.25, static_cast<std::int32_t>(-i)};
      ASSERT_EQ(f.append(&r, sizeof r), qd::kUtilityOk);
    }
  };
  auto check = [](qd::BufferedRecordFile& f, std::int64_t from, std::int64_t to) {
    std::int64_t bad = 0;
    Rec r{};
    for (std::int64_t i = from; i < to; ++i) {
      if (f.read(&r, sizeof r) != qd::kUtilityOk) return i;
      bad += r.i != i || r.x != i * 0.25 || r.j != -i;
    }
    return bad == 0 ? to : -1;
  };
  put(*first, 0, 2 * per_block);  // three blocks: the whole budget
  EXPECT_FALSE(first->on_disk());
  EXPECT_EQ(qd::BufferedRecordFile::memory_in_use(), before + 3 * kBlock);
  put(*second, 0, 10);
  EXPECT_TRUE(second->on_disk());  // no block left for it
  ASSERT_EQ(first->rewind(), qd::kUtilityOk);
  EXPECT_EQ(check(*first, 0, per_block), per_block);
  put(*first, 2 * per_block, 3 * per_block);  // past the budget while half read
  EXPECT_TRUE(first->on_disk());
  EXPECT_EQ(qd::BufferedRecordFile::memory_in_use(), before);
  EXPECT_EQ(first->size(), 3 * per_block * 20);
  EXPECT_EQ(check(*first, per_block, 3 * per_block), 3 * per_block);
  Rec r{};
  EXPECT_EQ(first->read(&r, sizeof r), qd::kUtilityEnd);
  ASSERT_EQ(first->rewind(), qd::kUtilityOk);
  EXPECT_EQ(check(*first, 0, 3 * per_block), 3 * per_block);
  ASSERT_EQ(second->rewind(), qd::kUtilityOk);
  EXPECT_EQ(check(*second, 0, 10), 10);
  ASSERT_EQ(first->reset(-2), qd::kUtilityOk);
  EXPECT_EQ(first->size(), 0);
  put(*first, 0, 5);
  EXPECT_FALSE(first->on_disk());
  ASSERT_EQ(first->rewind(), qd::kUtilityOk);
  EXPECT_EQ(check(*first, 0, 5), 5);
  first.reset();
  EXPECT_EQ(qd::BufferedRecordFile::memory_in_use(), before);
  qd::BufferedRecordFile::set_memory_budget(budget);
}

// Long records (writes of kLongWriteBytes or more: hundreds of dense columns a record) keep at
// most kLongRecordMemory bytes in memory and go on on disk past them, well within the budget of
// all files; the same bytes in shorter writes stay in memory; where the disk file refuses the
// records they stay in memory too. Every record reads back in order, twice.
TEST(BufferedRecordFiles, LongRecordsGoOnOnDiskPastTheirShare) {
  constexpr std::int64_t kBlock = qd::BufferedRecordFile::kBlockBytes;
  constexpr std::int64_t kLong = qd::BufferedRecordFile::kLongWriteBytes;
  const std::int64_t before = qd::BufferedRecordFile::memory_in_use();
  const std::int64_t budget = qd::BufferedRecordFile::set_memory_budget(before + 64 * kBlock);
  struct Case {
    const char* name;
    std::int64_t record_bytes;
    bool writable;  // the disk file takes writes
    bool on_disk;
  };
  const std::vector<Case> cases = {
      {"long records", kLong, true, true},
      {"long records, disk file refusing them", kLong, false, false},
      {"shorter records", kLong - 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (std::filesystem::temp_directory_path() / "qor-long-records-XXXXXX").string();
    const int made = ::mkstemp(path.data());
    ASSERT_GE(made, 0);
    const int fd = c.writable ? made : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!c.writable) ::close(made);
    ::unlink(path.c_str());
    ASSERT_GE(fd, 0);
    {
      qd::BufferedRecordFile file(fd);
      const std::int64_t per_record = c.record_bytes / 8;
      const std::int64_t records = (qd::BufferedRecordFile::kLongRecordMemory / c.record_bytes) + 3;
      std::vector<double> record(static_cast<std::size_t>(per_record));
      const auto value = [per_record](std::int64_t r, std::int64_t k) { return static_cast<double>(r * per_record + k); };
      for (std::int64_t r = 0; r < records; ++r) {
        for (std::int64_t k = 0; k < per_record; ++k) record[static_cast<std::size_t>(k)] = value(r, k);
        ASSERT_EQ(file.append(record.data(), c.record_bytes), qd::kUtilityOk);
      }
      EXPECT_EQ(file.on_disk(), c.on_disk);
      EXPECT_EQ(qd::BufferedRecordFile::memory_in_use() > before, !c.on_disk);
      EXPECT_EQ(file.size(), records * c.record_bytes);
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(file.rewind(), qd::kUtilityOk);
        std::int64_t bad = 0;
        for (std::int64_t r = 0; r < records; ++r) {
          ASSERT_EQ(file.read(record.data(), c.record_bytes), qd::kUtilityOk);
          for (std::int64_t k = 0; k < per_record; ++k) bad += record[static_cast<std::size_t>(k)] != value(r, k);
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(file.read(record.data(), 8), qd::kUtilityEnd);
      }
    }
    EXPECT_EQ(qd::BufferedRecordFile::memory_in_use(), before);
  }
  qd::BufferedRecordFile::set_memory_budget(budget);
}

// A growing file faults in its next block on another thread only when the step may use more
// than one: at CPUCOUNT=1 (or THREADS off) no thread is started, and the records read back alike.
TEST(BufferedRecordFiles, BlocksAreFilledAheadOnlyWithThreads) {
  constexpr std::int64_t kBlock = qd::BufferedRecordFile::kBlockBytes;
  const std::int64_t budget =
      qd::BufferedRecordFile::set_memory_budget(qd::BufferedRecordFile::memory_in_use() + 8 * kBlock);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;
    bool threads;
  };
  const std::vector<Case> cases = {
      {"CPUCOUNT=1", {{"CPUCOUNT", "1"}}, false},
      {"THREADS off", {{"NOTHREADS", ""}, {"CPUCOUNT", "2"}}, false},
      {"CPUCOUNT=2", {{"THREADS", ""}, {"CPUCOUNT", "2"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.threads && qor::host::usable_cpus() < 2) continue;  // CPUCOUNT cannot pass the processors
    std::string error;
    HostRuntime* rt = host_create_runtime(HostConfig{}, &error);
    ASSERT_NE(rt, nullptr) << error;
    for (const auto& [name, value] : c.options) ASSERT_TRUE(host_set_option(rt, name, value, &error)) << error;
    const std::int64_t started = qd::BufferedRecordFile::fill_threads_started();
    {
      auto file = qd::BufferedRecordFile::create();
      ASSERT_NE(file, nullptr);
      const std::int64_t count = 4 * kBlock / 8;  // four blocks of doubles
      for (std::int64_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(i);
        ASSERT_EQ(file->append(&x, 8), qd::kUtilityOk);
      }
      EXPECT_FALSE(file->on_disk());
      ASSERT_EQ(file->rewind(), qd::kUtilityOk);
      std::int64_t bad = 0;
      for (std::int64_t i = 0; i < count; ++i) {
        double x = -1;
        ASSERT_EQ(file->read(&x, 8), qd::kUtilityOk);
        bad += x != static_cast<double>(i);
      }
      EXPECT_EQ(bad, 0);
    }
    const std::int64_t fills = qd::BufferedRecordFile::fill_threads_started() - started;
    if (c.threads) {
      EXPECT_GT(fills, 0);
    } else {
      EXPECT_EQ(fills, 0);
    }
    host_destroy_runtime(rt);
  }
  qd::BufferedRecordFile::set_memory_budget(budget);
}

// The test's closures: a closure is the routine itself, and calls are logged.
std::vector<std::string>* call_log = nullptr;

std::int64_t call_closure(void* closure, void* input_field, std::int64_t a, std::int64_t b, std::int64_t c) {
  return reinterpret_cast<SortRoutine>(closure)(input_field, a, b, c);
}

std::int64_t logging_driver(void* input_field, std::int64_t a, std::int64_t b, std::int64_t c) {
  call_log->push_back("driver");
  return qd::sort_start_routine(input_field, a, b, c);
}

std::int64_t logging_record_routine(void*, std::int64_t, std::int64_t, std::int64_t) {
  call_log->push_back("record");
  return 0;
}

qd::BufferedRecordFile* as_file(void* handle) { return static_cast<qd::BufferedRecordFile*>(handle); }

struct SortCase {
  const char* what;
  std::int32_t length;
  std::uint32_t key_offset;
  std::vector<double> keys;
  std::vector<int> expected_order;  // the input positions in output order
};

TEST(HostSort, OrdersRecordsByTheirKeyStably) {
  const double m = missing_value();
  const double ma = special_missing_value('A');
  const SortCase cases[] = {
      {"8-byte records", 8, 0, {3, -1, 2, 2, 0.5}, {1, 4, 2, 3, 0}},
      {"16-byte records, key first", 16, 0, {5, 1, 5, 1, 3}, {1, 3, 4, 0, 2}},
      {"16-byte records, key second", 16, 8, {2, 2, 1}, {2, 0, 1}},
      {"missing values first", 8, 0, {1, ma, m, -7, m}, {2, 4, 1, 3, 0}},
      {"no records", 16, 0, {}, {}},
  };
  for (const SortCase& c : cases) {
    std::vector<std::string> log;
    call_log = &log;
    auto in = qd::BufferedRecordFile::create();
    auto out = qd::BufferedRecordFile::create();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      double rec[2] = {0, 0};
      rec[c.key_offset / 8] = c.keys[i];
      rec[1 - c.key_offset / 8] = static_cast<double>(i);  // the payload tells the input position
      ASSERT_EQ(in->append(rec, c.length), qd::kUtilityOk);
    }
    SortInputDescription input{in.get(), c.length, 0, static_cast<std::int64_t>(c.keys.size()), nullptr};
    SortKeyDescription key{c.key_offset, 8, 1, 1};
    SortRequest request{};
    request.driver_closure = reinterpret_cast<void*>(&logging_driver);
    request.record_closures[0] = reinterpret_cast<void*>(&logging_record_routine);
    request.record_closures[2] = reinterpret_cast<void*>(&logging_record_routine);
    request.input = &input;
    request.output_file = out.get();
    request.one = 1;
    request.key = &key;
    ASSERT_EQ(qd::run_sort(&request, {call_closure, as_file}), 0) << c.what;
    EXPECT_EQ(log, (std::vector<std::string>{"driver", "record", "record"})) << c.what;
    std::vector<int> order;
    double rec[2];
    while (out->read(rec, c.length) == qd::kUtilityOk) {
      order.push_back(c.length == 8 ? -1 : static_cast<int>(rec[1 - c.key_offset / 8]));
      if (c.length == 8) {
        // 8-byte records carry only the key: find the input position of equal keys in order.
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
          const bool same = std::memcmp(&c.keys[i], &rec[0], 8) == 0;
          if (same && std::find(order.begin(), order.end(), static_cast<int>(i)) == order.end()) {
            order.back() = static_cast<int>(i);
            break;
          }
        }
      }
    }
    EXPECT_EQ(order, c.expected_order) << c.what;
  }
  call_log = nullptr;
}

TEST(HostSort, RefusedRequests) {
  auto in = qd::BufferedRecordFile::create();
  auto out = qd::BufferedRecordFile::create();
  SortInputDescription input{in.get(), 8, 0, 1, nullptr};
  SortKeyDescription key{4, 8, 1, 1};  // the key runs past the 8-byte record
  SortRequest request{};
  request.input = &input;
  request.output_file = out.get();
  request.key = &key;
  EXPECT_LT(qd::run_sort(&request, {call_closure, as_file}), 0);
  key.offset = 0;
  EXPECT_LT(qd::run_sort(&request, {call_closure, as_file}), 0);  // one record announced, none there
  request.output_file = in.get();
  EXPECT_LT(qd::run_sort(&request, {call_closure, as_file}), 0);  // output is the input
  EXPECT_LT(qd::run_sort(nullptr, {call_closure, as_file}), 0);
}

}  // namespace
