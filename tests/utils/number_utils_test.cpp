// Key order of level trees, array scans and the power with a status.
#include "numeric/number_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"

// Checks the numeric helpers where missing values, empty counts and extreme exponents meet. A
// missing value here is a NaN with its own bit pattern, so == cannot test it and the tests compare
// bits, kinds or compare_keys results. The tests share no state and can run in any order. This
// first one lists its values in the expected order, so the positions i and j alone give the answer
// for each pair.
TEST(NumberUtils, CompareKeysOrdersMissingValuesBeforeNumbers) {
  // Expected order: ._ < . < .A < .B < .Z < -inf-like large negative < 0 < 5.
  const std::vector<double> ordered = {
      special_missing_value('_'), missing_value(), special_missing_value('A'),
      special_missing_value('B'), special_missing_value('Z'), -1e300, 0.0, 5.0};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_keys(&ordered[i], &ordered[j], -1, 0), expected) << i << ' ' << j;
    }
  }
}

TEST(NumberUtils, CompareKeysIntAndBytesAtOffset) {
  // The pad puts v at offset 4, the last argument of the calls below; a width of 0 selects the
  // int32 comparison.
  struct Rec { char pad[4]; std::int32_t v; };
  Rec a{{}, -3}, b{{}, 7};
  EXPECT_EQ(compare_keys(&a, &b, 0, 4), -1);
  EXPECT_EQ(compare_keys(&b, &a, 0, 4), 1);
  EXPECT_EQ(compare_keys(&a, &a, 0, 4), 0);
  // A positive width compares that many bytes. Offset 2 skips xx and yy, which differ, so abc
  // meets abd.
  EXPECT_EQ(compare_keys("xxabc", "yyabd", 3, 2), -1);
  EXPECT_EQ(compare_keys("xxabc", "yyabc", 3, 2), 0);
}

TEST(NumberUtils, ScansFindNaNsAndMissingPatterns) {
  std::vector<double> v = {1.0, 2.0, 3.0};
  EXPECT_EQ(has_nan(v.data(), 3), 0);
  EXPECT_EQ(has_missing_value(v.data(), 3), 0);
  v[2] = special_missing_value('M');
  EXPECT_EQ(has_nan(v.data(), 3), 1);
  EXPECT_EQ(has_missing_value(v.data(), 3), 1);
  // A count of 2 leaves the missing value at index 2 outside the scan.
  EXPECT_EQ(has_nan(v.data(), 2), 0);
  EXPECT_EQ(has_nan(v.data(), 0), 0);
  fill_doubles(4.5, v.data(), 2);
  EXPECT_EQ(v[0], 4.5);
  EXPECT_EQ(v[1], 4.5);
  // A negative count must write nothing, so v[0] keeps the 4.5 of the earlier fill.
  fill_doubles(1.0, v.data(), -1);
  EXPECT_EQ(v[0], 4.5);
}

TEST(NumberUtils, MissingValuePayloads) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing_value()), 0xffffd10000000000ULL);
  // For the four letters the kind is 255 minus the ASCII code, as in 255 - 65 = 190 for A; the
  // underscore does not follow that rule.
  EXPECT_EQ(missing_kind(special_missing_value('A')), 190);
  EXPECT_EQ(missing_kind(special_missing_value('I')), 182);
  EXPECT_EQ(missing_kind(special_missing_value('M')), 178);
  EXPECT_EQ(missing_kind(special_missing_value('Z')), 165);
  EXPECT_EQ(missing_kind(special_missing_value('_')), 210);
}

TEST(NumberUtils, PowerWithStatus) {
  struct Case { double x, y; double expected; PowerStatus status; };
  const Case cases[] = {
      {-8, 1.0 / 3, NAN, PowerStatus::kNegativeBase},
      {-2, 3, -8, PowerStatus::kComputed},
      {0, -1, NAN, PowerStatus::kZeroBase},
      {0, 0, NAN, PowerStatus::kZeroBase},
      {0, 2, 0, PowerStatus::kComputed},
      {10, 400, NAN, PowerStatus::kOverflow},
      {10, -400, 0, PowerStatus::kComputed},
      {-1, 1e300, NAN, PowerStatus::kNegativeBase},
      {1, 1e300, 1, PowerStatus::kComputed},
      {2, 1e200, NAN, PowerStatus::kOverflow},
      {0.5, 1e200, 0, PowerStatus::kComputed},
      {-3, 2, 9, PowerStatus::kComputed},
      {2, -3, 0.125, PowerStatus::kComputed},
      {7, 1, 7, PowerStatus::kComputed},
      {7, 0, 1, PowerStatus::kComputed},
      {2, 0.5, std::sqrt(2.0), PowerStatus::kComputed},
      {-1, 5, -1, PowerStatus::kComputed},
  };
  for (const Case& c : cases) {
    PowerStatus status;
    double r = power_with_status(c.x, c.y, &status);
    EXPECT_EQ(status, c.status) << c.x << "^" << c.y;
    // A NaN in the table stands for the ordinary missing value, and the exact bits are required
    // because another NaN would not do.
    if (std::isnan(c.expected)) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r), 0xffffd10000000000ULL) << c.x << "^" << c.y;
    } else {
      EXPECT_DOUBLE_EQ(r, c.expected) << c.x << "^" << c.y;
    }
  }
}

TEST(NumberUtils, BinaryExponentHelpers) {
  // The 99 shows that splitting zero really writes an exponent of 0.
  int e = 99;
  EXPECT_EQ(split_binary_exponent(0.0, &e), 0.0);
  EXPECT_EQ(e, 0);
  // -12 is -0.75 * 2^4: the fraction keeps the sign and its magnitude lies in [0.5, 1).
  EXPECT_EQ(split_binary_exponent(-12.0, &e), -0.75);
  EXPECT_EQ(e, 4);
  EXPECT_EQ(split_binary_exponent(1.0, &e), 0.5);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(scale_binary_exponent(0.75, 3), 6.0);
  EXPECT_EQ(scale_binary_exponent(-0.75, 3), -6.0);
  EXPECT_EQ(scale_binary_exponent(0.0, 5), 0.0);
  EXPECT_TRUE(std::isinf(scale_binary_exponent(1.0, 2000)));
  EXPECT_EQ(scale_binary_exponent(1.0, -2000), 0.0);
}
