// The chunk-size rule and the worker message mapping as case tables; expected values are
// worked by hand from the rule (T = 8 workers, 24-byte rows, so S = 192 bytes per row).
#include <gtest/gtest.h>

#include <limits>

#include "levelize/levelize_pool_rules.h"
#include "qor/abi/host_interface.h"

namespace {

// Checks the sizing of worker chunks and the choice of worker message numbers, with no host
// needed. Each table row holds inputs and a hand-worked result, and the loop prints the row's name
// or trap number on a mismatch. Memory is given in 256-byte units, so 1000 units are 256000 bytes.
constexpr std::int64_t kPlenty = std::int64_t{1} << 30;  // 256 GiB in 256-byte units

TEST(LevelizePoolRules, RowsPerChunk) {
  struct Case {
    const char* name;
    ChunkSizeInputs in;
    std::int32_t expected;
  };
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // A fresh size is the smaller of an observation limit and a memory limit, but at least 20. The
  // memory limit divides by 5 x 192 = 960; the row hook adds 3 bytes to each 24-byte row, giving 5
  // x 8 x 27 = 1080. A kept size skips the minimum and the factor 5: 25600 / 192 gives 133. The
  // last case must clamp, as 2^40 / 32 = 2^35 exceeds 32 bits.
  const Case cases[] = {
      {"observations unknown", {0, kPlenty, 8, 24, 3, false, true, 0}, 1000},
      {"199999 observations: N / 2T", {199999, kPlenty, 8, 24, 3, false, true, 0}, 12499},
      {"200000 observations: N / 4T", {200000, kPlenty, 8, 24, 3, false, true, 0}, 6250},
      {"a million observations", {1000000, kPlenty, 8, 24, 3, false, true, 0}, 31250},
      {"few observations still give 20", {100, kPlenty, 8, 24, 3, false, true, 0}, 20},
      {"tiny memory still gives 20", {1000000, 10, 8, 24, 3, false, true, 0}, 20},
      {"memory limits: 256000 / 960", {1000000, 1000, 8, 24, 3, false, true, 0}, 266},
      {"row hook adds flag bytes: 256000 / 1080", {1000000, 1000, 8, 24, 3, true, true, 0}, 237},
      {"unknown count, memory below 1000 rows", {0, 500, 8, 24, 3, false, true, 0}, 133},
      {"kept size stays", {1000000, kPlenty, 8, 24, 3, false, false, 500}, 500},
      {"kept size shrinks to mem / S", {1000000, 100, 8, 24, 3, false, false, 500}, 133},
      {"kept size without memory becomes 1", {1000000, 0, 8, 24, 3, false, false, 500}, 1},
      {"no kept size yet: computed afresh", {0, kPlenty, 8, 24, 3, false, false, 0}, 1000},
      {"no workers", {1000, kPlenty, 0, 24, 3, false, true, 0}, 0},
      {"saturating memory and counts", {std::int64_t{1} << 40, huge, 8, 24, 3, false, true, 0},
       std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_per_chunk(c.in), c.expected) << c.name;
}

// Combination chunks: 8 workers, 16-byte rows (S = 128 bytes per row of all chunks).
TEST(LevelizePoolRules, CombinationChunkRows) {
  struct Case {
    const char* name;
    std::int32_t rows;
    std::int64_t units;
    std::int32_t threads, stride;
    std::int32_t expected;
  };
  // Only 102 of each unit's 256 bytes count here, and the incoming row count is an upper bound.
  // 1254 units give 127908 / 128 = 999 rows, one short of the request. Unlike the level pass there
  // is no minimum, so 0 is a valid answer.
  const Case cases[] = {
      {"plenty of memory keeps the level pass's rows", 31250, kPlenty, 8, 16, 31250},
      {"exactly at the limit: 1000 x 128 = 102 x 1254.9 is over", 1000, 1254, 8, 16, 999},
      {"within 102 x 1255 = 128010 bytes", 1000, 1255, 8, 16, 1000},
      {"short memory: 102 x 100 / 128 = 79", 1000, 100, 8, 16, 79},
      {"no memory at all gives 0 rows", 1000, 0, 8, 16, 0},
      {"no workers", 1000, kPlenty, 0, 16, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combination_chunk_rows(c.rows, c.units, c.threads, c.stride), c.expected) << c.name;
  }
}

TEST(LevelizePoolRules, WorkerMessages) {
  struct Case { std::int32_t trap; std::int32_t expected; };
  // The listed traps up to 9 map to trap + 42, and 11 to 13 map to trap + 41. Trap 10 breaks the
  // run and shares 55 with the out-of-range values 14 and -1.
  const Case traps[] = {{1, 43}, {5, 47}, {9, 51}, {10, 55}, {11, 52},
                        {12, 53}, {13, 54}, {14, 55}, {-1, 55}};
  for (const Case& c : traps) EXPECT_EQ(trap_message_code(c.trap), c.expected) << c.trap;
  EXPECT_EQ(failure_message_code(kEventFailure), 56);
  EXPECT_EQ(failure_message_code(kEventStop), 55);
  EXPECT_EQ(failure_message_code(0), 55);
}

}  // namespace
