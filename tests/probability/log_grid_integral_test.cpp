// Trapezoidal quadrature on the three substitutions against closed-form integrals, the
// exponent scaling far below the double range, and its failure paths.
#include "numeric/probability/log_grid_integral.h"

#include <gtest/gtest.h>

#include <cmath>

#include "reference_table.h"

namespace {

// The tests pass integrate_log_scale a record that carries an integrand callback, then compare the
// returned status and the result with integrals known in closed form. A Problem keeps that record
// beside the shape of its integrand, and its own address travels through user_data, so
// power_exponential can read the shape and raise the exponent the integration shares with it. The
// order therefore matters: make_problem returns by value, the caller stores the final address, and
// only then integrates.
struct Shape {
  double power;      // integrand s^power e^(-rate s) (kinds 2 and 3), or a Gaussian (kind 1)
  double rate;
  double log_shift;  // reported values are exp(log value + log_shift)
};

// The integrand record: the integration and the shape it integrates.
struct Problem {
  LogScaleIntegral in;
  Shape shape;
};

int power_exponential(double s, void* user, double* value) {
  auto* p = static_cast<Problem*>(user);
  double log_value = p->shape.power * std::log(s) - p->shape.rate * s + p->shape.log_shift;
  // The exponent is a running maximum across calls, and each value is returned relative to it.
  // With log_shift -2000, power 2 and rate 1, s = 2 gives a log value near -2000.61, so the
  // exponent becomes -2000 and the value e^-0.61, about 0.54, where the unscaled value would
  // underflow to 0.
  if (p->in.scaling) {
    if (log_value > p->in.value_exponent) p->in.value_exponent = static_cast<int>(std::trunc(log_value));
    log_value -= p->in.value_exponent;
  }
  *value = std::exp(log_value);
  return 0;
}

int gaussian(double s, void*, double* value) {
  *value = std::exp(-s * s / 2);
  return 0;
}

int zero(double, void*, double* value) {
  *value = 0;
  return 0;
}

// Returns 1 without writing a value, so the status has to stop the integration.
int failing(double, void*, double*) { return 1; }

Problem make_problem(unsigned kind, double power, double rate, double start) {
  Problem p;
  p.in.kind = kind;
  p.in.start = start;
  p.in.step = 0.5;
  p.in.tolerance = 1e-13;
  p.in.rule = 0;
  p.in.max_levels = 12;
  p.in.integrand = power_exponential;  // user_data is set once p has its final address
  p.shape = {power, rate, 0};
  return p;
}

TEST(LogGridIntegral, ClosedFormIntegrals) {
  struct Case {
    const char* name;
    unsigned kind;
    double power, rate, lower, upper, start, expected;
  };
  // Kind 2 rows leave upper at 0 although their integral runs to infinity.
  const Case cases[] = {
      {"half-line: Γ(3) = ∫ s² e^-s", 2, 2, 1, 0, 0, 2, 2},
      {"half-line from 1: ∫_1^∞ e^-s = e^-1", 2, 0, 1, 1, 0, 3, std::exp(-1.0)},
      {"interval: ∫_0^1 s^0.5 = 2/3", 3, 0.5, 0, 0, 1, 0.5, 2.0 / 3.0},
      {"interval start at the upper limit", 3, 0.5, 0, 0, 1, 1, 2.0 / 3.0},
  };
  for (const Case& c : cases) {
    for (unsigned strict : {0u, 1234567u}) {  // level tolerance √τ, or τ^(3/4)
      Problem p = make_problem(c.kind, c.power, c.rate, c.start);
      p.in.user_data = &p;
      p.in.lower = c.lower;
      p.in.upper = c.upper;
      p.in.strict_marker = strict;
      double result;
      ASSERT_EQ(integrate_log_scale(&p.in, &result), 0) << c.name;
      EXPECT_TRUE(close_relative(result, c.expected, 1e-12)) << c.name << " " << strict;
    }
  }
  // The Gaussian ignores its user pointer, so no user_data is set; the start 0.3 lies off the peak
  // at 0.
  LogScaleIntegral line;
  line.kind = 1;
  line.start = 0.3;
  line.step = 0.5;
  line.tolerance = 1e-13;
  line.max_levels = 10;
  line.integrand = gaussian;
  double result;
  ASSERT_EQ(integrate_log_scale(&line, &result), 0);
  EXPECT_TRUE(close_relative(result, std::sqrt(2 * M_PI), 1e-12));
}

TEST(LogGridIntegral, ExponentScalingFarBelowTheDoubleRange) {
  // ∫ s² e^-s e^-2000 ds = 2 e^-2000: mantissa about 2, exponent about -2000.
  Problem p = make_problem(2, 2, 1, 2);
  p.in.user_data = &p;
  p.shape.log_shift = -2000;
  p.in.scaling = 1;
  p.in.base = 2.718281828459045;
  p.in.rule = 1;
  // Starting this low lets the first finite log value replace the exponent.
  p.in.scale_exponent = p.in.value_exponent = -2147483647;
  double result;
  ASSERT_EQ(integrate_log_scale(&p.in, &result), 0);
  EXPECT_NEAR(p.in.value_exponent, -2000, 2);
  // The split into mantissa and exponent is not unique, so only the recombined logarithm is
  // compared tightly.
  EXPECT_TRUE(close_relative(std::log(result) + p.in.value_exponent, std::log(2.0) - 2000, 1e-14));
}

TEST(LogGridIntegral, Failures) {
  LogScaleIntegral nothing;
  nothing.kind = 2;
  nothing.start = 1;
  nothing.step = 0.5;
  nothing.tolerance = 1e-10;
  nothing.max_levels = 5;
  nothing.integrand = zero;
  double result;
  EXPECT_EQ(integrate_log_scale(&nothing, &result), 1) << "zero at the start: nothing to integrate";
  LogScaleIntegral broken = nothing;
  broken.integrand = failing;
  EXPECT_EQ(integrate_log_scale(&broken, &result), 1);
  Problem slow = make_problem(2, 2, 1, 2);
  slow.in.user_data = &slow;
  // This integrand converges in the first closed-form case, so the coarse step and the single
  // level must cause the failure.
  slow.in.step = 3.0;
  slow.in.max_levels = 1;
  EXPECT_EQ(integrate_log_scale(&slow.in, &result), 1) << "more halvings needed than allowed";
  LogScaleIntegral no_integrand;
  no_integrand.kind = 2;
  no_integrand.step = 1;
  no_integrand.tolerance = 1e-8;
  EXPECT_EQ(integrate_log_scale(&no_integrand, &result), 1);
}

}  // namespace
