// Incomplete beta ratio, its inverse and the beta distribution record against mpmath, in
// both orientations of the continued fraction, with small shapes, far tails on the log
// scale and the quantile requests; plus the edge values and argument errors.
#include "numeric/probability/beta.h"

#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "reference_table.h"

namespace {

// Columns of a row are x, a, b, then the expected ratio and density. ASSERT_EQ leaves the test on
// a bad status, so the uninitialised value and density are not read after a failed call.
TEST(Beta, IncompleteBetaMatchesReferences) {
  auto rows = load_references("beta.csv", "incomplete_beta", 12);
  for (const ReferenceRow& row : rows) {
    double value, density;
    ASSERT_EQ(incomplete_beta(row.values[0], row.values[1], row.values[2], &value, &density), 0) << row.label;
    EXPECT_TRUE(close_relative(value, row.values[3], 1e-12)) << row.label;
    EXPECT_TRUE(close_relative(density, row.values[4], 1e-12)) << row.label << " density";
  }
}

TEST(Beta, InverseMatchesReferences) {
  auto rows = load_references("beta.csv", "inverse_beta", 6);
  for (const ReferenceRow& row : rows) {
    double x;
    ASSERT_EQ(inverse_beta(row.values[0], row.values[1], row.values[2], &x), 0) << row.label;
    // Looser than the 1e-12 asked of the forward ratio, because x comes from inverting it.
    EXPECT_TRUE(close_relative(x, row.values[3], 1e-10)) << row.label;
  }
}

TEST(Beta, LogDistributionFunctionsMatchReferences) {
  auto rows = load_references("beta.csv", "beta_log_cdf", 5);
  for (const ReferenceRow& row : rows) {
    BetaDist d;
    d.x = row.values[0];
    d.a = row.values[1];
    d.b = row.values[2];
    ASSERT_EQ(beta_dist(&d), 0) << row.label;
    // The request is not set above, so this also pins down that a record given only x, a and b is
    // treated as a distribution request.
    EXPECT_EQ(d.request, kRequestDistribution);
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[3], 1e-12)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[4], 1e-12)) << row.label << " log sf";
  }
}

TEST(Beta, SpreadOfParametersMatchesReferences) {
  // A seeded spread of shapes from 0.03 to 3000 and points across (0, 1).
  auto rows = load_references("beta.csv", "beta_spread", 30);
  for (const ReferenceRow& row : rows) {
    BetaDist d;
    d.x = row.values[0];
    d.a = row.values[1];
    d.b = row.values[2];
    ASSERT_EQ(beta_dist(&d), 0) << row.label;
    // The columns hold logs, so the smaller one marks the smaller tail. With log cdf = -5 the log
    // sf is log(1 - e^-5), about -0.0068, and the lower tail is the small one. It must meet 1e-11
    // itself. The other log lies near 0, where an error carried over from the small tail weighs
    // more in relative terms, so its tolerance is derived from the small tail's log.
    const bool lower_direct = row.values[3] < row.values[4];
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[3], lower_direct ? 1e-11 : complement_tolerance(1e-11, row.values[4])))
        << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[4], lower_direct ? complement_tolerance(1e-11, row.values[3]) : 1e-11))
        << row.label << " log sf";
    double value, density;
    ASSERT_EQ(incomplete_beta(d.x, d.a, d.b, &value, &density), 0) << row.label;
    // The reference is a log, hence the exp. An absolute error in a log turns into a relative
    // error of the same size in the ratio.
    EXPECT_TRUE(close_relative(value, std::exp(row.values[3]), 1e-11)) << row.label << " I_x";
  }
}

TEST(Beta, QuantileRequestsMatchReferences) {
  struct Request {
    const char* function;
    DistRequestMask mask;
  };
  for (const Request& r : {Request{"beta_lower_quantile", kRequestLowerQuantile},
                           Request{"beta_upper_quantile", kRequestUpperQuantile}}) {
    auto rows = load_references("beta.csv", r.function, 3);
    for (const ReferenceRow& row : rows) {
      BetaDist d;
      d.request = r.mask;
      // Setting both p and q lets one loop serve both tails, whichever probability the mask
      // selects.
      d.p = d.q = row.values[0];
      d.a = row.values[1];
      d.b = row.values[2];
      ASSERT_EQ(beta_dist(&d), 0) << row.label;
      EXPECT_TRUE(close_relative(d.x, row.values[3], 1e-9)) << r.function << " " << row.label;
    }
  }
}

TEST(Beta, BracketingIterationFindsQuantile) {
  // Called directly: the secant in -log(-log x) from a poor start.
  BetaDist d;
  d.request = kRequestLowerQuantile;
  d.p = 0.1;
  d.a = 2;
  d.b = 5;
  d.tolerance = 1e-12;
  // The iteration is entered without beta_dist, so the target, clamps, tolerance and start must be
  // filled in by hand. The target is the log of p, here log 0.1 = -2.3026.
  d.log_target = std::log(0.1);
  d.lower_clamp = 2.225073858507202e-293;
  d.upper_clamp = 0.999999999999889;
  // At 0.9 the Beta(2, 5) distribution function is already about 0.99994, while the wanted
  // quantile is near 0.093, so the iteration has to cross most of the interval.
  d.start = 0.9;
  ASSERT_EQ(beta_quantile_iterate(&d), 0);
  auto rows = load_references("beta.csv", "beta_lower_quantile", 3);
  // Relies on the first beta_lower_quantile row being p = 0.1, a = 2, b = 5; reordering the table
  // breaks this check.
  EXPECT_TRUE(close_relative(d.x, rows[0].values[3], 1e-9));
}

TEST(Beta, EdgeValues) {
  double value, density;
  EXPECT_EQ(incomplete_beta(0.0, 2, 3, &value, &density), 0);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(density, 0.0);
  EXPECT_EQ(incomplete_beta(1.0, 2, 3, &value, &density), 0);
  EXPECT_EQ(value, 1.0);
  // With a = b = 1 the distribution is uniform, so the ratio is x itself and the density is 1.
  EXPECT_EQ(incomplete_beta(0.5, 1, 1, &value, &density), 0);
  EXPECT_EQ(value, 0.5);
  EXPECT_EQ(density, 1.0);
  double r;
  // For a < 1 the density grows without bound at 0. The call still returns 0 and reports this
  // through a missing value, so callers must test the result as well as the status.
  EXPECT_EQ(beta_log_density(0.0, 0.5, 2, &r), 0);
  EXPECT_TRUE(is_missing(r));
  // With a = 1 the density at 0 is finite: 3(1 - x)² gives 3.
  EXPECT_EQ(beta_log_density(0.0, 1, 3, &r), 0);
  EXPECT_EQ(r, std::log(3.0));
  BetaDist upper_one;
  upper_one.request = kRequestUpperQuantile;
  // An upper tail of 1 puts the whole mass above x, so the quantile is the lower end of the range.
  upper_one.q = 1.0;
  upper_one.a = 2;
  upper_one.b = 3;
  EXPECT_EQ(beta_dist(&upper_one), 0);
  EXPECT_EQ(upper_one.x, 0.0);
}

TEST(Beta, LargeShapesNearTheCentre) {
  // a = 6000, b = 200 about the mean: the fraction still converges within its 399 steps.
  double value, density;
  // The mean is 6000/6200 = 0.9677 and the standard deviation about 0.0022, so 0.965 lies roughly
  // 1.2 deviations below the centre.
  ASSERT_EQ(incomplete_beta(0.965, 6000, 200, &value, &density), 0);
  auto rows = load_references("beta.csv", "large_shapes", 1);
  EXPECT_TRUE(close_relative(value, rows[0].values[3], 1e-11));
}

TEST(Beta, ArgumentErrors) {
  double value = 0, density = 7, x = 5;
  // Status -1 and status 1 differ in what they leave behind: -1 overwrites the outputs with -1 and
  // 0, while 1 leaves them as they were.
  EXPECT_EQ(incomplete_beta(1.5, 2, 3, &value, &density), -1);
  EXPECT_EQ(value, -1.0);
  EXPECT_EQ(density, 0.0);
  EXPECT_EQ(incomplete_beta(0.5, 0, 3, &value, &density), -1);
  // Resetting to 9 makes an untouched output distinguishable from the -1 stored by the calls
  // above.
  value = 9;
  EXPECT_EQ(incomplete_beta(0.5, 3e9, 3, &value, &density), 1);
  EXPECT_EQ(value, 9.0);
  EXPECT_EQ(incomplete_beta(missing_value(), 2, 3, &value, &density), 1);
  EXPECT_EQ(inverse_beta(std::nan(""), 2, 3, &x), 1);
  EXPECT_EQ(inverse_beta(1.5, 2, 3, &x), 1);
  EXPECT_EQ(x, 5.0);
  BetaDist bad;
  bad.a = -1;
  bad.b = 2;
  bad.x = 0.5;
  EXPECT_EQ(beta_dist(&bad), 1);
  BetaDist outside;
  outside.a = 1;
  outside.b = 2;
  outside.x = 1.5;
  EXPECT_EQ(beta_dist(&outside), 1);
}

}  // namespace
