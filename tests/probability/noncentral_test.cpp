// Noncentral F and chi-square against Poisson-mixture sums in mpmath: the central cases,
// the series (λ <= 500), the quadrature (λ > 500) in both tails, densities, quantiles,
// moments and the request and argument checks.
#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "numeric/probability/noncentral_chisq.h"
#include "numeric/probability/noncentral_f.h"
#include "reference_table.h"

namespace {

// Each test fills a distribution record, calls noncentral_f or noncentral_chisq on it and reads
// the answers back from the same record, with status 0 for success and 1 for failure. Reference
// rows hold the inputs first and the expected logarithms or quantiles after them. Both log tails
// are compared, because a tiny tail is lost when it is formed as one minus the other. For
// chi-square, a request mask chooses between distribution, density and quantile.
TEST(NoncentralF, LogDistributionFunctionsMatchReferences) {
  auto rows = load_references("noncentral.csv", "noncentral_f", 15);
  for (const ReferenceRow& row : rows) {
    NoncentralFDist d;
    d.x = row.values[0];
    d.d1 = row.values[1];
    d.d2 = row.values[2];
    d.noncentrality = row.values[3];
    d.tolerance = 1e-14;
    ASSERT_EQ(noncentral_f(&d), 0) << row.label;
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[4], 1e-10)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[5], 1e-10)) << row.label << " log sf";
  }
}

TEST(NoncentralF, LogDensityMatchesReferences) {
  auto rows = load_references("noncentral.csv", "noncentral_f_log_density", 5);
  for (const ReferenceRow& row : rows) {
    double value;
    ASSERT_EQ(noncentral_f_log_density(row.values[0], row.values[1], row.values[2], row.values[3], &value), 0)
        << row.label;
    EXPECT_TRUE(close_relative(value, row.values[4], 1e-12)) << row.label;
  }
}

TEST(NoncentralF, AtZero) {
  // Near 0 the density behaves like x^(d1/2 - 1): infinite for d1 = 1, exactly 1 for d1 = 2 and
  // zero for d1 = 3. Logarithms of infinity and of zero are reported as plus and minus the largest
  // double, so the results stay finite.
  const struct {
    double d1, log_density;
  } cases[] = {{1, 1.7976931348623157e308}, {2, 0}, {3, -1.7976931348623157e308}};
  for (const auto& c : cases) {
    NoncentralFDist d;
    d.d1 = c.d1;
    d.d2 = 5;
    ASSERT_EQ(noncentral_f(&d), 0);
    EXPECT_EQ(d.log_density, c.log_density);
    // No probability lies at or below 0, so the lower tail is 0 and the upper tail is 1, whose log
    // is exactly 0.
    EXPECT_EQ(d.log_cdf, -1.7976931348623157e308);
    EXPECT_EQ(d.log_sf, 0.0);
  }
}

TEST(NoncentralF, Moments) {
  // The mean exists only for d2 > 2 and the standard deviation only for d2 > 4. The values 2, 3
  // and 10 for d2 give neither, the mean alone, and both; a moment that does not exist is reported
  // as missing while the call still succeeds.
  NoncentralFDist two;
  two.x = 1;
  two.d1 = 3;
  two.d2 = 2;
  ASSERT_EQ(noncentral_f(&two), 0);
  EXPECT_TRUE(is_missing(two.mean));
  EXPECT_TRUE(is_missing(two.sd));
  NoncentralFDist three = two;
  three.d2 = 3;
  three.noncentrality = 2;
  ASSERT_EQ(noncentral_f(&three), 0);
  // The mean is (d2/d1)(d1 + λ)/(d2 - 2), here 1 · 5 / 1 = 5.
  EXPECT_DOUBLE_EQ(three.mean, 3.0 / 3.0 * 5.0 / 1.0);
  EXPECT_TRUE(is_missing(three.sd));
  NoncentralFDist ten = two;
  ten.d2 = 10;
  ten.noncentrality = 4;
  ASSERT_EQ(noncentral_f(&ten), 0);
  double mean = (10.0 / 3.0) * 7.0 / 8.0;
  EXPECT_DOUBLE_EQ(ten.mean, mean);
  // The variance is 2·mean²·((d1 + 2λ)(d2 - 2)/(d1 + λ)² + 1)/(d2 - 4). With d1 = 3, d2 = 10 and λ
  // = 4 the mean is about 2.917 and the standard deviation about 2.816.
  EXPECT_DOUBLE_EQ(ten.sd, std::sqrt(2.0) * mean * std::sqrt((11.0 * 8.0 / 49.0 + 1.0) / 6.0));
}

TEST(NoncentralF, InvalidArguments) {
  // Columns are x, d1, d2 and λ. Each row spoils one of them and keeps the others valid, so a
  // failure points to a single check.
  const double cases[][4] = {{1, 0.0009765625, 5, 0}, {1, 3, 3e9, 0},     {1, 3, 5, -1},
                             {-1, 3, 5, 0},           {missing_value(), 3, 5, 0}, {1, 3, 5, std::nan("")}};
  for (const auto& c : cases) {
    NoncentralFDist d;
    d.x = c[0];
    d.d1 = c[1];
    d.d2 = c[2];
    d.noncentrality = c[3];
    EXPECT_EQ(noncentral_f(&d), 1) << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
  }
  // A d1 of 2147483647 is still accepted, whereas the d2 of 3e9 above is refused.
  NoncentralFDist largest;
  largest.x = 1;
  largest.d1 = 2147483647;
  largest.d2 = 5;
  largest.tolerance = 1e-10;
  EXPECT_EQ(noncentral_f(&largest), 0);
  double value;
  // The density function takes plain arguments instead of a record, so its refusal of a negative x
  // is tested separately.
  EXPECT_EQ(noncentral_f_log_density(-1, 3, 5, 0, &value), 1);
}

NoncentralChisqDist chisq_record(double x, double df, double lambda, DistRequestMask request) {
  NoncentralChisqDist d;
  d.x = x;
  d.df = df;
  d.noncentrality = lambda;
  d.request = request;
  d.tolerance = 1e-14;
  return d;
}

TEST(NoncentralChisq, LogDistributionFunctionsMatchReferences) {
  auto rows = load_references("noncentral.csv", "noncentral_chisq", 12);
  for (const ReferenceRow& row : rows) {
    NoncentralChisqDist d = chisq_record(row.values[0], row.values[1], row.values[2], kRequestDistribution);
    ASSERT_EQ(noncentral_chisq(&d), 0) << row.label;
    // The call must leave the caller's request mask as it was.
    EXPECT_EQ(d.request, kRequestDistribution);
    // Column 3 is not read for chi-square; it holds λ in the F rows, and the expected values start
    // at column 4 in both.
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[4], 1e-10)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[5], 1e-10)) << row.label << " log sf";
  }
}

TEST(NoncentralChisq, LogDensityMatchesReferences) {
  auto rows = load_references("noncentral.csv", "noncentral_chisq_log_density", 3);
  for (const ReferenceRow& row : rows) {
    NoncentralChisqDist d = chisq_record(row.values[0], row.values[1], row.values[2], kRequestDensity);
    ASSERT_EQ(noncentral_chisq(&d), 0) << row.label;
    EXPECT_TRUE(close_relative(d.log_density, row.values[4], 1e-12)) << row.label;
  }
}

TEST(NoncentralChisq, QuantilesMatchReferences) {
  struct Request {
    const char* function;
    DistRequestMask mask;
  };
  // Request is spelled out in each element because the loop cannot deduce a type from bare nested
  // braces.
  for (const Request& r : {Request{"noncentral_chisq_lower_quantile", kRequestLowerQuantile},
                           Request{"noncentral_chisq_upper_quantile", kRequestUpperQuantile}}) {
    auto rows = load_references("noncentral.csv", r.function, 3);
    for (const ReferenceRow& row : rows) {
      NoncentralChisqDist d = chisq_record(0, row.values[1], row.values[2], r.mask);
      // Setting both tail probabilities lets one loop serve either mask. The 0 passed as x is only
      // a placeholder, since the quantile is written there.
      d.p = d.q = row.values[0];
      d.tolerance = 0;
      ASSERT_EQ(noncentral_chisq(&d), 0) << r.function << " " << row.label;
      EXPECT_TRUE(close_relative(d.x, row.values[4], 1e-8)) << r.function << " " << row.label;
    }
  }
}

TEST(NoncentralChisq, CentralIsTheGammaDistribution) {
  // The point is 1.959964², the 95% point of chi-square with one degree of freedom, so the upper
  // tail must be 0.05.
  NoncentralChisqDist d = chisq_record(3.841458820694124, 1, 0, kRequestDistribution);
  ASSERT_EQ(noncentral_chisq(&d), 0);
  EXPECT_TRUE(close_relative(d.log_sf, std::log(0.05), 1e-12));
}

TEST(NoncentralChisq, InvalidRequests) {
  // The point itself is valid here, so the mask alone causes the refusal; 0 requests nothing.
  const DistRequestMask bad_masks[] = {0, 16};
  for (DistRequestMask mask : bad_masks) {
    NoncentralChisqDist d = chisq_record(1, 2, 0, mask);
    EXPECT_EQ(noncentral_chisq(&d), 1) << mask;
  }
  // Columns are x, df and λ. Here x = 0 is refused even with a valid df and λ.
  const double bad_points[][3] = {{0, 2, 0}, {-1, 2, 1}, {1, 0, 1}, {1, 2, -1}, {missing_value(), 2, 1}};
  for (const auto& b : bad_points) {
    NoncentralChisqDist d = chisq_record(b[0], b[1], b[2], kRequestDistribution);
    EXPECT_EQ(noncentral_chisq(&d), 1) << b[0] << " " << b[1] << " " << b[2];
  }
  NoncentralChisqDist failed = chisq_record(0, 3, 0, kRequestUpperQuantile);
  // An upper tail of 0 is reached only at infinity, so there is no finite quantile. The call must
  // fail and also replace x with a missing value, so the 0 it held cannot pass for an answer.
  failed.q = 0;
  EXPECT_EQ(noncentral_chisq(&failed), 1);
  EXPECT_TRUE(is_missing(failed.x));
}

}  // namespace

namespace {

// A seeded spread of parameters (make_references.py) over both tails and both methods.
TEST(Noncentral, SpreadOfParametersMatchesReferences) {
  // The loop keeps the returned table alive until it ends, so the row references stay valid
  // without a named vector.
  for (const ReferenceRow& row : load_references("noncentral.csv", "noncentral_chisq_spread", 24)) {
    NoncentralChisqDist d;
    d.x = row.values[0];
    d.df = row.values[1];
    d.noncentrality = row.values[2];
    d.request = kRequestDistribution;
    d.tolerance = 1e-14;
    ASSERT_EQ(noncentral_chisq(&d), 0) << row.label;
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[4], 1e-9)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[5], 1e-9)) << row.label << " log sf";
  }
  for (const ReferenceRow& row : load_references("noncentral.csv", "noncentral_f_spread", 20)) {
    NoncentralFDist d;
    d.x = row.values[0];
    d.d1 = row.values[1];
    d.d2 = row.values[2];
    d.noncentrality = row.values[3];
    d.tolerance = 1e-14;
    ASSERT_EQ(noncentral_f(&d), 0) << row.label;
    EXPECT_TRUE(close_relative(d.log_cdf, row.values[4], 1e-9)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(d.log_sf, row.values[5], 1e-9)) << row.label << " log sf";
  }
}

}  // namespace
