// The inference-facing entries against mpmath: F and chi-square upper tails, t and
// chi-square quantiles (through the median series and the inverse beta, the Newton and
// Halley updates), log_prob_f with its chi-square limits; their sentinels and the
// failures that must come back as a status or a missing value.
#include "numeric/probability/inference_probability.h"

#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "reference_table.h"

namespace {

TEST(InferenceProbability, FUpperTailMatchesReferences) {
  auto rows = load_references("beta.csv", "prob_f_upper", 7);
  for (const ReferenceRow& row : rows)
    EXPECT_TRUE(close_relative(prob_f_upper(row.values[0], row.values[1], row.values[2]), row.values[3], 1e-12))
        << row.label;
}

TEST(InferenceProbability, FUpperTailSentinels) {
  EXPECT_EQ(prob_f_upper(0.0, 3, 4), 1.0);
  EXPECT_EQ(prob_f_upper(1e308, 1e10, 1e-300), 0.0);
  // The function returns its result directly, so errors are encoded as negative numbers, which no
  // probability can be: -1 for a bad or missing argument, -2 for degrees of freedom that are too
  // large.
  EXPECT_EQ(prob_f_upper(-1.0, 3, 4), -1.0);
  EXPECT_EQ(prob_f_upper(1.0, 0, 4), -1.0);
  EXPECT_EQ(prob_f_upper(missing_value(), 3, 4), -1.0);
  EXPECT_EQ(prob_f_upper(1.0, 3, std::nan("")), -1.0);
  EXPECT_EQ(prob_f_upper(1.0, 5e9, 4), -2.0);
}

TEST(InferenceProbability, ChisqUpperTailMatchesReferences) {
  auto rows = load_references("gamma.csv", "prob_chisq_upper", 6);
  for (const ReferenceRow& row : rows)
    EXPECT_TRUE(close_relative(prob_chisq_upper(row.values[0], static_cast<int>(row.values[1])), row.values[2], 1e-12))
        << row.label;
  // Errors here come back as a missing value, unlike the negative codes of prob_f_upper, so a
  // caller cannot share one check between the two.
  EXPECT_TRUE(is_missing(prob_chisq_upper(-1.0, 2)));
  EXPECT_TRUE(is_missing(prob_chisq_upper(missing_value(), 2)));
}

TEST(InferenceProbability, QuantileTMatchesReferences) {
  auto rows = load_references("student_t.csv", "quantile_t", 10);
  for (const ReferenceRow& row : rows) {
    // The odd starting value exposes a call that returns 0 without storing a quantile.
    double t = 99;
    ASSERT_EQ(quantile_t(row.values[0], row.values[1], &t), 0) << row.label;
    EXPECT_TRUE(close_relative(t, row.values[2], 1e-9)) << row.label;
  }
  double t = 0;
  ASSERT_EQ(quantile_t(0.975, 10, &t), 0);
  // The familiar printed-table value for 97.5% and 10 degrees of freedom, a check that does not
  // depend on the reference file.
  EXPECT_NEAR(t, 2.228, 1e-3);
}

TEST(InferenceProbability, QuantileTFailures) {
  // Probabilities 0 and 1 are rejected because the t quantile is infinite there. The other pairs
  // cover zero degrees of freedom and a missing value or NaN in either position.
  const double bad[][2] = {{0.0, 10}, {1.0, 10}, {0.5, 0}, {missing_value(), 10}, {0.3, std::nan("")}};
  for (const auto& b : bad) {
    double t = 42;
    EXPECT_EQ(quantile_t(b[0], b[1], &t), 1);
    EXPECT_EQ(t, 42.0) << "an argument error leaves the output alone";
  }
}

TEST(InferenceProbability, QuantileChisqMatchesReferences) {
  auto rows = load_references("gamma.csv", "quantile_chisq", 8);
  for (const ReferenceRow& row : rows) {
    double x = 0;
    ASSERT_EQ(quantile_chisq(row.values[0], row.values[1], &x), 0) << row.label;
    EXPECT_TRUE(close_relative(x, row.values[2], 1e-10)) << row.label;
  }
}

TEST(InferenceProbability, QuantileChisqEdges) {
  double x = 5;
  // Unlike quantile_t, p = 0 is accepted, because the chi-square range has a finite lower end at
  // 0.
  EXPECT_EQ(quantile_chisq(0.0, 3, &x), 0);
  EXPECT_EQ(x, 0.0);
  // The success above stored 0, so x is set again to show that the failures below do not write to
  // it.
  x = 5;
  // The first probability is legal but only 1e-13 below 1, and the second pair has too many
  // degrees of freedom. Both are refused like the plainly invalid ones.
  const double bad[][2] = {{0.9999999999999, 3}, {0.5, 1e14}, {-0.1, 3}, {0.5, 0}, {missing_value(), 3}};
  for (const auto& b : bad) {
    EXPECT_EQ(quantile_chisq(b[0], b[1], &x), 1);
    EXPECT_EQ(x, 5.0);
  }
}

TEST(InferenceProbability, LogProbFMatchesReferences) {
  // The F record runs at the relative tolerance 1.05e-8 it is given; the results are
  // good to about 1e-9 relative on the log scale.
  auto rows = load_references("noncentral.csv", "log_prob_f", 5);
  for (const ReferenceRow& row : rows) {
    double log_cdf, log_sf;
    // The fourth argument is fixed at 0.0 and column 3 is not read, so only rows computed for that
    // value fit this loop. The expected logs are in columns 4 and 5.
    ASSERT_EQ(log_prob_f(row.values[0], row.values[1], row.values[2], 0.0, &log_cdf, &log_sf), 0) << row.label;
    EXPECT_TRUE(close_relative(log_cdf, row.values[4], 1e-9)) << row.label << " log cdf";
    EXPECT_TRUE(close_relative(log_sf, row.values[5], 1e-9)) << row.label << " log sf";
  }
}

TEST(InferenceProbability, LogProbFEdges) {
  // Distinct starting values show below that neither output was written, nor the two swapped.
  double log_cdf = 3, log_sf = 4;
  EXPECT_EQ(log_prob_f(-1.0, 2, 3, 0, &log_cdf, &log_sf), kLogProbInvalid);
  EXPECT_EQ(log_prob_f(missing_value(), 2, 3, 0, &log_cdf, &log_sf), kLogProbInvalid);
  EXPECT_EQ(log_prob_f(1.0, 2, 3, std::nan(""), &log_cdf, &log_sf), kLogProbInvalid);
  EXPECT_EQ(log_cdf, 3.0);
  EXPECT_EQ(log_sf, 4.0);
  ASSERT_EQ(log_prob_f(0.0, 2, 3, 0, &log_cdf, &log_sf), 0);
  // Log of a zero probability, given as a large finite negative number. It is not the
  // -1.7976931348623157e308 that the gamma record reports, so code testing for this limit must
  // know which function it called.
  EXPECT_EQ(log_cdf, -1.3407807929943e154);
  EXPECT_EQ(log_sf, 0.0);
}

TEST(InferenceProbability, LogProbFNormalFallbacks) {
  // Both degrees of freedom beyond the F record's range: the normal approximation.
  double log_cdf, log_sf;
  ASSERT_EQ(log_prob_f(1.0, 3e9, 3e9, 0, &log_cdf, &log_sf), 0);
  // With equal degrees of freedom F and 1/F have the same distribution, so the median is exactly 1
  // and both tails are one half.
  EXPECT_NEAR(log_cdf, std::log(0.5), 1e-4);
  // With d2 <= 4 the approximation has no finite scale: missing and a failure status.
  EXPECT_EQ(log_prob_f(1e300, 3e9, 1e-30, 0, &log_cdf, &log_sf), 1);
  // This failure overwrites the outputs with missing values, whereas an invalid argument leaves
  // them alone.
  EXPECT_TRUE(is_missing(log_cdf));
  EXPECT_TRUE(is_missing(log_sf));
}

}  // namespace

namespace {

// Cross-check against base R's pf, pchisq, qt, qnorm and qchisq (make_references.R).
TEST(InferenceProbability, AgreesWithBaseR) {
  struct Family {
    const char* function;
    std::size_t rows;  // reference rows of the function
    double tolerance;
    // Takes three arguments for the sake of a common table; shorter functions ignore the rest. The
    // expected value is therefore in column 3 whatever the function.
    double (*evaluate)(double a, double b, double c);
  };
  const Family families[] = {
      {"prob_f_upper", 6, 1e-12, [](double f, double d1, double d2) { return prob_f_upper(f, d1, d2); }},
      {"prob_chisq_upper", 5, 1e-12, [](double x, double df, double) { return prob_chisq_upper(x, static_cast<int>(df)); }},
      {"quantile_t", 31, 1e-9,
       [](double p, double df, double) {
         double t = 0;
         // ASSERT_EQ cannot be used here because it returns void and the lambda must return a
         // double. After a failed status the lambda carries on, so t is initialised to keep the
         // returned value defined.
         EXPECT_EQ(quantile_t(p, df, &t), 0);
         return t;
       }},
      {"quantile_normal", 8, 1e-9, [](double p, double, double) { return quantile_normal(p); }},
      {"quantile_chisq", 31, 1e-10,
       [](double p, double df, double) {
         double x = 0;
         EXPECT_EQ(quantile_chisq(p, df, &x), 0);
         return x;
       }},
      {"log_prob_f_cdf", 4, 1e-9,
       [](double f, double d1, double d2) {
         // log_prob_f fills both tails at once, but a table entry yields one number, so the two
         // tails are separate entries with their own reference rows.
         double lc = 0, ls = 0;
         EXPECT_EQ(log_prob_f(f, d1, d2, 0, &lc, &ls), 0);
         return lc;
       }},
      {"log_prob_f_sf", 4, 1e-9,
       [](double f, double d1, double d2) {
         double lc = 0, ls = 0;
         EXPECT_EQ(log_prob_f(f, d1, d2, 0, &lc, &ls), 0);
         return ls;
       }},
  };
  for (const Family& family : families) {
    auto rows = load_references("r_inference.csv", family.function, family.rows);
    for (const ReferenceRow& row : rows)
      EXPECT_TRUE(close_relative(family.evaluate(row.values[0], row.values[1], row.values[2]), row.values[3],
                                 family.tolerance))
          << family.function << " " << row.label;
  }
}

}  // namespace
