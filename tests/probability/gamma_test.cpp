// Incomplete gamma ratios and the gamma distribution record against mpmath: the lower
// series, the upper continued fraction, the small-shape shift, the asymptotic upper
// tail (x/a >= 100), the normal window of shapes >= 1e9, quantiles of both tails.
#include "numeric/probability/gamma.h"

#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "reference_table.h"

namespace {

// Columns are x, shape, P, Q and density. P and Q are compared separately because a small tail
// formed as one minus the other would lose its leading digits.
TEST(Gamma, IncompleteGammaMatchesReferences) {
  auto rows = load_references("gamma.csv", "incomplete_gamma", 8);
  for (const ReferenceRow& row : rows) {
    double lower, upper, density;
    ASSERT_EQ(incomplete_gamma(row.values[0], row.values[1], &lower, &upper, &density), 0) << row.label;
    EXPECT_TRUE(close_relative(lower, row.values[2], 1e-12)) << row.label << " P";
    EXPECT_TRUE(close_relative(upper, row.values[3], 1e-12)) << row.label << " Q";
    EXPECT_TRUE(close_relative(density, row.values[4], 1e-12)) << row.label << " density";
  }
}

TEST(Gamma, LogDistributionFunctionsMatchReferences) {
  auto rows = load_references("gamma.csv", "gamma_log_cdf", 10);
  for (const ReferenceRow& row : rows) {
    GammaDist d;
    // Request bits combine, so one call can be asked for the distribution and the density
    // together.
    d.request = kRequestDistribution | kRequestDensity;
    d.x = row.values[0];
    d.shape = row.values[1];
    ASSERT_EQ(gamma_dist(&d), 0) << row.label;
    // The normal window of shapes >= 1e9 is Wilson-Hilferty without correction: 1e-6.
    double tolerance = d.method == GammaMethod::kNormal ? 1e-6 : 1e-12;
    // Decides which tail is held to the plain tolerance. With log P = -3, P is 0.0498 and log Q is
    // -0.0511, so the lower tail is the smaller one. The larger tail's log sits near 0 and
    // inherits the small tail's error, so its tolerance is worked out from the small tail's log.
    const bool lower_direct = row.values[2] < row.values[3];
    const double cdf_tolerance = lower_direct ? tolerance : complement_tolerance(tolerance, row.values[3]);
    const double sf_tolerance = lower_direct ? complement_tolerance(tolerance, row.values[2]) : tolerance;
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[2], cdf_tolerance)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[3], sf_tolerance)) << row.label << " log sf";
  }
}

TEST(Gamma, SpreadOfParametersMatchesReferences) {
  // A seeded spread of shapes from 0.01 to 1e4, points from -6 to +10 standard deviations.
  auto rows = load_references("gamma.csv", "gamma_spread", 30);
  for (const ReferenceRow& row : rows) {
    GammaDist d;
    d.request = kRequestDistribution;
    d.x = row.values[0];
    d.shape = row.values[1];
    ASSERT_EQ(gamma_dist(&d), 0) << row.label;
    const bool lower_direct = row.values[2] < row.values[3];
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[2], lower_direct ? 1e-12 : complement_tolerance(1e-12, row.values[3])))
        << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[3], lower_direct ? complement_tolerance(1e-12, row.values[2]) : 1e-12))
        << row.label << " log sf";
    double lower, upper, density;
    ASSERT_EQ(incomplete_gamma(d.x, d.shape, &lower, &upper, &density), 0) << row.label;
    // Only the smaller tail is compared here. The fmin of the two logs picks the same side as
    // lower_direct, and exp turns it back into a probability.
    EXPECT_TRUE(close_relative(lower_direct ? lower : upper, std::exp(std::fmin(row.values[2], row.values[3])), 1e-11))
        << row.label << " smaller tail";
  }
}

TEST(Gamma, MethodsAreChosenByRegion) {
  struct Case {
    double x, shape;
    GammaMethod method;
  };
  // In the third case x/a = 450/3 = 150, past the 100 where the asymptotic tail starts. For shape
  // 2e9 the standard deviation is about 44721, so 2.5e9 and 1.5e9 lie over 11000 deviations from
  // the centre and leave the normal window for a continued fraction. In the last case x is 10
  // deviations below the shape.
  const Case cases[] = {{3, 5, GammaMethod::kSeries},
                        {10, 3, GammaMethod::kUpperFraction},
                        {450, 3, GammaMethod::kAsymptotic},
                        {2e9, 2e9, GammaMethod::kNormal},
                        {2.5e9, 2e9, GammaMethod::kUpperFraction},
                        {1.5e9, 2e9, GammaMethod::kLowerFraction},
                        {9.99e7, 1e8, GammaMethod::kLowerFraction}};  // series would need > 2000 terms
  for (const Case& c : cases) {
    GammaDist d;
    d.request = kRequestDistribution;
    d.x = c.x;
    d.shape = c.shape;
    // EXPECT_EQ rather than ASSERT_EQ, so a failure in one region still lets the remaining ones
    // run.
    EXPECT_EQ(gamma_dist(&d), 0) << c.x;
    EXPECT_EQ(d.method, c.method) << c.x;
  }
}

TEST(Gamma, QuadratureAgreesWithTheSeries) {
  auto rows = load_references("gamma.csv", "gamma_log_cdf", 10);
  // These are fixed positions in the gamma_log_cdf rows, so inserting a row near the top of that
  // group changes which points are integrated.
  for (int i : {2, 3, 4}) {
    GammaDist d;
    d.x = rows[i].values[0];
    d.shape = rows[i].values[1];
    // The quadrature is called directly and gets its own tolerance, far tighter than the 1e-9 at
    // which the result is judged.
    d.tolerance = 1e-13;
    ASSERT_EQ(gamma_cdf_quadrature(&d), 0) << rows[i].label;
    EXPECT_TRUE(close_relative(d.log_sf, rows[i].values[3], 1e-9)) << rows[i].label;
  }
}

TEST(Gamma, QuantilesMatchReferences) {
  struct Request {
    const char* function;
    DistRequestMask mask;
  };
  for (const Request& r : {Request{"gamma_lower_quantile", kRequestLowerQuantile},
                           Request{"gamma_upper_quantile", kRequestUpperQuantile}}) {
    auto rows = load_references("gamma.csv", r.function, 4);
    for (const ReferenceRow& row : rows) {
      GammaDist d;
      d.request = r.mask;
      // Both probabilities are set so that the loop need not know which one the mask selects.
      d.p = d.q = row.values[0];
      d.shape = row.values[1];
      ASSERT_EQ(gamma_dist(&d), 0) << row.label;
      // The record must come back with the caller's mask, so any internal change of the request
      // during the quantile search has to be undone.
      EXPECT_EQ(d.request, r.mask);
      EXPECT_TRUE(close_relative(d.x, row.values[2], 1e-8)) << r.function << " " << row.label;
    }
  }
}

TEST(Gamma, EdgeValues) {
  double lower, upper, density;
  ASSERT_EQ(incomplete_gamma(0.0, 1.0, &lower, &upper, &density), 0);
  EXPECT_EQ(lower, 0.0);
  EXPECT_EQ(upper, 1.0);
  // Shape 1 is the exponential distribution, whose density at 0 is e^0 = 1. For shape 2 the
  // density x e^-x starts at 0.
  EXPECT_EQ(density, 1.0);
  ASSERT_EQ(incomplete_gamma(0.0, 2.0, &lower, &upper, &density), 0);
  EXPECT_EQ(density, 0.0);
  ASSERT_EQ(incomplete_gamma(2.0, 0.5, &lower, &upper, &density), 0);
  // With shape 0.5 the upper ratio at 2 is erfc(√2), the familiar two-sided normal tail beyond two
  // standard deviations.
  EXPECT_NEAR(upper, 0.0455, 1e-4);
  GammaDist all;
  all.request = kRequestDistribution | kRequestDensity;
  all.x = 0.0;
  all.shape = 0.5;
  ASSERT_EQ(gamma_dist(&all), 0);
  // The log of a zero probability is reported as the lowest finite double, not as minus infinity.
  // The call succeeds even though the density for shape 0.5, also requested, is unbounded at 0.
  EXPECT_EQ(all.log_cdf, -1.7976931348623157e308);
  EXPECT_EQ(all.log_sf, 0.0);
}

TEST(Gamma, InvalidRequests) {
  double lower, upper, density;
  EXPECT_EQ(incomplete_gamma(-1.0, 2.0, &lower, &upper, &density), 1);
  // -2 lies outside [0, 1], so it cannot be mistaken for a ratio.
  EXPECT_EQ(lower, -2.0);
  EXPECT_EQ(upper, -2.0);
  EXPECT_EQ(incomplete_gamma(missing_value(), 2.0, &lower, &upper, &density), 1);
  EXPECT_EQ(incomplete_gamma(1.0, std::nan(""), &lower, &upper, &density), 1);
  const DistRequestMask bad_masks[] = {0, 16};
  for (DistRequestMask mask : bad_masks) {
    GammaDist d;
    d.request = mask;
    d.x = 1;
    d.shape = 2;
    EXPECT_EQ(gamma_dist(&d), 1) << mask;
  }
  GammaDist upper_fail;
  upper_fail.request = kRequestUpperQuantile;
  // An upper tail of 0 is reached only at infinity, so the call fails and x is set to missing.
  upper_fail.q = 0.0;
  upper_fail.shape = 2;
  EXPECT_EQ(gamma_dist(&upper_fail), 1);
  EXPECT_TRUE(is_missing(upper_fail.x));
  GammaDist lower_fail;
  lower_fail.request = kRequestLowerQuantile;
  // This p is a legal probability, but it lies only 1e-11 below 1 and is refused.
  lower_fail.p = 0.99999999999;
  lower_fail.shape = 2;
  EXPECT_EQ(gamma_dist(&lower_fail), 1);
}

}  // namespace
