// log Γ, log B, log(1 + x), e^x - 1 and Stirling's remainder against mpmath, and the
// exact values and sentinels at the edges of their domains.
#include "numeric/probability/elementary.h"

#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "reference_table.h"

namespace {

TEST(Elementary, MatchesReferences) {
  // One table drives functions of one and two arguments. The loop passes columns 0 and 1 and
  // expects the result in column 2, so a row for a one-argument function still needs a second
  // column.
  struct Family {
    const char* function;
    std::size_t rows;  // reference rows of the function
    double tolerance;
    double (*evaluate)(double a, double b);
  };
  const Family families[] = {
      {"log_gamma", 16, 1e-14, [](double a, double) { return log_gamma(a); }},
      {"log_beta", 8, 1e-13, [](double a, double b) { return log_beta(a, b); }},
      {"log_one_plus", 6, 1e-15, [](double a, double) { return log_one_plus(a); }},
      {"exp_minus_one", 5, 1e-13,  // e^x - 1 above 0.01 loses up to two digits
       [](double a, double) { return exp_minus_one(a); }},
      {"stirling_term", 3, 1e-12, [](double a, double) { return stirling_term(a); }},
  };
  for (const Family& family : families) {
    auto rows = load_references("elementary.csv", family.function, family.rows);
    for (const ReferenceRow& row : rows)
      EXPECT_TRUE(close_relative(family.evaluate(row.values[0], row.values[1]), row.values[2], family.tolerance))
          << family.function << " " << row.label;
  }
}

// Guards the comparison itself: a relative shift of 1e-12 is a hundred times the 1e-14 tolerance
// and must be refused. The first row must not have log Γ equal to 0, as at 1 or 2, because scaling
// 0 changes nothing.
TEST(Elementary, CheckerRejectsAPerturbedValue) {
  auto rows = load_references("elementary.csv", "log_gamma", 16);
  ASSERT_FALSE(rows.empty());
  EXPECT_FALSE(close_relative(log_gamma(rows[0].values[0]) * (1 + 1e-12), rows[0].values[2], 1e-14));
}

TEST(Elementary, EdgeValues) {
  struct Case {
    const char* name;
    double actual;
    double expected;
  };
  // The 1e-10 cases catch a naive formula. Forming 1 + 1e-10 first rounds away all but about six
  // digits of the small term, whereas the series gives 1e-10 - 5e-21 = 9.9999999995e-11.
  const Case cases[] = {
      {"log_gamma(1) is exactly 0", log_gamma(1.0), 0.0},
      {"log_gamma(2) is exactly 0", log_gamma(2.0), 0.0},
      {"log_gamma(0.5) by the half-integer rule", log_gamma(0.5), 0.5723649429247001},
      {"log_gamma(0) is the -99 sentinel", log_gamma(0.0), -99.0},
      {"log_gamma(smallest normal) is -99", log_gamma(2.225073858507202e-308), -99.0},
      {"log_beta with a = 0 is 99", log_beta(0.0, 2.0), 99.0},
      {"log_beta with b < 0 is 99", log_beta(1.0, -1.0), 99.0},
      {"log_one_plus(1e-10) to full precision", log_one_plus(1e-10), 9.9999999995e-11},
      {"exp_minus_one(1e-10) to full precision", exp_minus_one(1e-10), 1.00000000005e-10},
  };
  for (const Case& c : cases) EXPECT_TRUE(close_relative(c.actual, c.expected, 1e-15)) << c.name;
}

TEST(Elementary, MissingArgumentsGiveMissing) {
  // A tagged missing value and an ordinary NaN must be handled alike.
  const double missing = special_missing_value('A');
  const double nan = std::nan("");
  for (double bad : {missing, nan}) {
    EXPECT_TRUE(is_missing(log_gamma(bad)));
    // The bad value is tried in one position at a time beside a valid 1.0, so neither argument's
    // check can hide the absence of the other. The result must be missing, not the 99 used for
    // shapes out of range.
    EXPECT_TRUE(is_missing(log_beta(bad, 1.0)));
    EXPECT_TRUE(is_missing(log_beta(1.0, bad)));
    EXPECT_TRUE(is_missing(log_one_plus(bad)));
    EXPECT_TRUE(is_missing(exp_minus_one(bad)));
    EXPECT_TRUE(is_missing(stirling_term(bad)));
  }
}

}  // namespace
