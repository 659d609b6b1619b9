// The one conversion of user doubles to int32: truncation toward zero, saturation, and
// NaN / missing values mapped to the caller's value, all without undefined behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numeric/int_conversion.h"
#include "qor/abi/missing_value.h"

namespace {

struct ConversionCase {
  const char* name;
  double x;
  std::int32_t expected;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

const ConversionCase kCases[] = {
    {"truncates_positive", 2.9, 2},
    {"truncates_negative", -2.9, -2},
    {"largest", 2147483647.0, 2147483647},
    {"just_below_largest", 2147483646.5, 2147483646},
    {"above_largest", 2147483648.0, 2147483647},
    {"far_above", 1e300, 2147483647},
    {"positive_infinity", INFINITY, 2147483647},
    {"smallest", -2147483648.0, -2147483647 - 1},
    {"just_above_smallest", -2147483648.5 + 1.0, -2147483647},
    {"below_smallest", -2147483649.0, -2147483647 - 1},
    {"negative_infinity", -INFINITY, -2147483647 - 1},
    {"nan", std::numeric_limits<double>::quiet_NaN(), -7},
    {"missing", missing_value(), -7},
    {"special_missing", special_missing_value('Z'), -7},
};

class SaturatingConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(SaturatingConversion, Converts) {
  EXPECT_EQ(saturate_to_int32(GetParam().x, -7), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaturatingConversion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
