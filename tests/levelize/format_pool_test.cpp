// The format pool through a live stand-in host: each worker formats CLASS values with its own
// format instances (m under the format 8.1, n without a format, c a character variable), on
// its own thread at the same time as the others; the status codes of bad requests.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "levelize/format_pool.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::LevelizeHarness;

// One value to format and the text it must give. The variable is a position in the lists handed to
// create_format_pool, not the data set's own variable number.
struct Formatted {
  std::int32_t variable;  // 0 m, 1 n, 2 c
  double number;
  const char* text;       // null for numbers
  std::string expected;
};

// Loads the slot's input fields, formats, and copies the result out by output_length, so padding
// blanks are kept. The copy matters because the next call reuses the same slot. A failure becomes
// a string that matches no expected value and so shows up in the comparison.
std::string format_one(ThreadFormatter& slot, const Formatted& f) {
  slot.number = f.number;
  slot.text = f.text;
  slot.text_length = f.text != nullptr ? static_cast<std::int32_t>(std::string(f.text).size()) : 0;
  if (format_class_value(&slot, f.variable) != 0) return "(failed)";
  return std::string(slot.output, static_cast<std::size_t>(slot.output_length));
}

class FormatPoolTest : public testing::Test {
 protected:
  // Collects the variable numbers in the order m, n, c; widths_ and Formatted::variable follow the
  // same order and must change with it.
  void SetUp() override {
    DesignPlan plan;
    plan.classes = {{"m"}, {"n"}, {"c"}};
    ASSERT_TRUE(h_.open("orders", {}, plan));
    for (int k = 0; k < 3; ++k) numbers_.push_back(h_.design().classes[k].descriptor->variable_number);
  }
  LevelizeHarness h_;
  std::vector<std::uint32_t> numbers_;
  std::vector<std::int32_t> widths_ = {8, 12, 3};
};

TEST_F(FormatPoolTest, EveryWorkerFormatsWithItsOwnInstances) {
  std::int32_t status = -1;
  FormatPool* pool = create_format_pool(h_.data_set(), numbers_.data(), widths_.data(), 3, 4, &status);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(status, kFormatPoolMade);
  EXPECT_EQ(pool->largest_display_width, 12);
  // Numbers are right-aligned in the widths 8 and 12, and text is padded on the right to 3: "abc"
  // keeps one character and becomes "a" with two blanks.
  const std::vector<Formatted> values = {
      {0, 2.5, nullptr, "     2.5"},       {0, -10, nullptr, "   -10.0"},
      {1, 2, nullptr, "           2"},     {1, -1, nullptr, "          -1"},
      {2, 0, "b", "b  "},                   {2, 0, "abc", "a  "},  // c has length 1: $1.
  };
  // Sized before the threads start and not resized afterwards. Each thread appends only to its own
  // inner vector and uses only its own formatter, so no lock is needed.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; what is captured
    // by reference outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (const Formatted& f : values) seen[static_cast<std::size_t>(t)].push_back(format_one(pool->formatters[t], f));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    // 200 rounds of six values make 1200 strings per worker. The first round is compared value by
    // value, and then the very last string.
    ASSERT_EQ(seen[static_cast<std::size_t>(t)].size(), 200 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(seen[static_cast<std::size_t>(t)][i], values[i].expected) << "worker " << t << ", value " << i;
      EXPECT_EQ(seen[static_cast<std::size_t>(t)].back(), values.back().expected) << "worker " << t;
    }
  }
  destroy_format_pool(&pool);
  EXPECT_EQ(pool, nullptr);
}

TEST_F(FormatPoolTest, BadRequestsGetTheirStatus) {
  std::int32_t status = -1;
  EXPECT_EQ(create_format_pool(h_.data_set(), numbers_.data(), widths_.data(), 0, 2, &status), nullptr);
  EXPECT_EQ(status, kFormatPoolBadArguments);
  EXPECT_EQ(create_format_pool(h_.data_set(), nullptr, widths_.data(), 3, 2, &status), nullptr);
  EXPECT_EQ(status, kFormatPoolBadArguments);
  // The arguments are well formed but the number names no variable, so the status is
  // kFormatPoolFailed and not kFormatPoolBadArguments.
  const std::uint32_t unknown[1] = {999};
  EXPECT_EQ(create_format_pool(h_.data_set(), unknown, widths_.data(), 1, 2, &status), nullptr);
  EXPECT_EQ(status, kFormatPoolFailed);

  FormatPool* pool = create_format_pool(h_.data_set(), numbers_.data(), widths_.data(), 3, 1, &status);
  ASSERT_NE(pool, nullptr);
  ThreadFormatter& slot = pool->formatters[0];
  slot.text = nullptr;
  slot.number = 1;
  // Three variables make 0 to 2 the valid positions; the values just outside either end return 2.
  EXPECT_EQ(format_class_value(&slot, -1), 2);
  EXPECT_EQ(format_class_value(&slot, 3), 2);
  // A zeroed slot that belongs to no pool returns 1, the same as a null slot, which keeps both
  // apart from a bad position.
  ThreadFormatter orphan{};
  EXPECT_EQ(format_class_value(&orphan, 0), 1);
  EXPECT_EQ(format_class_value(nullptr, 0), 1);
  destroy_format_pool(&pool);
  destroy_format_pool(&pool);  // a cleared pointer: nothing happens
}

}  // namespace
