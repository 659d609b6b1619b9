// Φ, both log tails, the Mills ratio, Cody's erfc and the normal quantile against mpmath,
// across every range boundary of the approximations (|x|/√2 = 0.46875 and 4, the Mills
// switch at |x| = 5, the quantile's 1e-16 and 0.01 switches).
#include "numeric/probability/normal.h"

#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "numeric/probability/inference_probability.h"
#include "reference_table.h"

namespace {

// Values below the smallest normal double are flushed to 0 by design (e^-t² underflow guard).
::testing::AssertionResult close_or_flushed(double actual, double expected, double tolerance) {
  if (std::fabs(expected) < 2.2250738585072014e-308) {
    if (actual == 0.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected a flushed 0, got " << actual;
  }
  return close_relative(actual, expected, tolerance);
}

TEST(Normal, CdfMatchesReferences) {
  auto rows = load_references("normal.csv", "normal_cdf", 21);
  for (const ReferenceRow& row : rows)
    EXPECT_TRUE(close_or_flushed(normal_cdf(row.values[0]), row.values[1], 1e-13)) << row.label;
}

TEST(Normal, ErfcMatchesReferences) {
  for (const ReferenceRow& row : load_references("normal.csv", "erfc", 7))
    EXPECT_TRUE(close_relative(erfc_cody(row.values[0]), row.values[1], 1e-13)) << row.label;
}

TEST(Normal, ErfcMatchesPublishedValues) {
  const struct {
    double t, expected;
  } cases[] = {{0.5, 0.4795001221869535}, {1.0, 0.15729920705028513}, {2.0, 0.004677734981047265},
               {5.0, 1.5374597944280351e-12}};
  for (const auto& c : cases) EXPECT_TRUE(close_relative(erfc_cody(c.t), c.expected, 1e-15)) << c.t;
}

TEST(Normal, LogTailsMatchReferences) {
  auto rows = load_references("normal.csv", "log_normal_tails", 11);
  for (const ReferenceRow& row : rows) {
    double log_cdf, log_sf, log_density;
    ASSERT_EQ(log_normal_tails(row.values[0], &log_cdf, &log_sf, &log_density), 0) << row.label;
    EXPECT_TRUE(close_relative(log_cdf, row.values[1], 1e-13)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(log_sf, row.values[2], 1e-13)) << row.label << " log sf";
    const double x = row.values[0];
    EXPECT_TRUE(close_relative(log_density, -x * x / 2 - 0.9189385332046728, 1e-15)) << row.label;
  }
}

TEST(Normal, LogTailsAtTenUseTheContinuedFraction) {
  double log_cdf, log_sf, log_density;
  ASSERT_EQ(log_normal_tails(10.0, &log_cdf, &log_sf, &log_density), 0);
  EXPECT_NEAR(log_sf, -53.23, 0.01);
  // log Φ(10) = log(1 - Q) is -Q to full precision, not a rounded 0.
  EXPECT_TRUE(close_relative(log_cdf, -std::exp(log_sf), 1e-14));
}

TEST(Normal, MillsRatioMatchesReferences) {
  auto rows = load_references("normal.csv", "mills_ratio", 7);
  for (const ReferenceRow& row : rows) {
    double r;
    ASSERT_EQ(mills_ratio(row.values[0], &r), 0) << row.label;
    // Below -10 the factor Φ(-x) is left out: R is 1/φ(x), off by Φ(x) < 1e-23.
    EXPECT_TRUE(close_relative(r, row.values[1], 1e-13)) << row.label;
  }
}

TEST(Normal, MillsRatioOverflowFailsCleanly) {
  double r = 0;
  EXPECT_EQ(mills_ratio(-40.0, &r), 1);
  EXPECT_EQ(mills_ratio(std::nan(""), &r), 1);
}

TEST(Normal, QuantileMatchesReferences) {
  auto rows = load_references("normal.csv", "quantile_normal", 12);
  for (const ReferenceRow& row : rows)
    EXPECT_TRUE(close_relative(quantile_normal(row.values[0]), row.values[1], 1e-9)) << row.label;
}

TEST(Normal, QuantileEdgeValues) {
  EXPECT_EQ(quantile_normal(0.0), -37.64030867301702);
  EXPECT_EQ(quantile_normal(1.0), 7.941345326170997);
  EXPECT_NEAR(quantile_normal(0.975), 1.959964, 1e-6);
  EXPECT_TRUE(is_missing(quantile_normal(-0.1)));
  EXPECT_TRUE(is_missing(quantile_normal(1.5)));
  EXPECT_TRUE(is_missing(quantile_normal(missing_value())));
}

TEST(Normal, MissingArguments) {
  double a, b, c;
  EXPECT_TRUE(is_missing(normal_cdf(missing_value())));
  EXPECT_EQ(log_normal_tails(special_missing_value('Z'), &a, &b, &c), 1);
  EXPECT_EQ(normal_cdf(0.0), 0.5);
  EXPECT_EQ(normal_cdf(40.0), 1.0);
}

}  // namespace
