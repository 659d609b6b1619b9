// log I_ν(x) against mpmath at points that reach every method: the power series
// (x < 2 or (x/2)² < ν + 1), Debye with recurrence from 35 + μ (x > 12) or from the
// series (x <= 12), Debye directly (ν > 35), and the large-argument expansion.
#include "numeric/probability/bessel_i.h"

#include <gtest/gtest.h>

#include "qor/abi/missing_value.h"
#include "reference_table.h"

namespace {

double log_bessel(double x, double order, int form = 2) {
  BesselRequest r;
  r.x = x;
  r.order = order;
  r.form = form;
  EXPECT_EQ(log_bessel_i(&r), 0) << x << " " << order;
  return r.result;
}

TEST(BesselI, LogValuesMatchReferences) {
  auto rows = load_references("bessel.csv", "log_bessel_i", 20);
  for (const ReferenceRow& row : rows)
    EXPECT_TRUE(close_relative(log_bessel(row.values[0], row.values[1]), row.values[2], 1e-12)) << row.label;
}

TEST(BesselI, SpreadOfParametersMatchesReferences) {
  auto rows = load_references("bessel.csv", "bessel_spread", 30);
  for (const ReferenceRow& row : rows)
    EXPECT_TRUE(close_relative(log_bessel(row.values[0], row.values[1]), row.values[2], 1e-12)) << row.label;
}

TEST(BesselI, FormsOfTheResult) {
  // I_0(2) and e^-2 I_0(2), e^-100 I_0.5(100) from mpmath.
  EXPECT_TRUE(close_relative(log_bessel(2.0, 0.0, 0), 2.2795853023360673, 1e-13));
  EXPECT_TRUE(close_relative(log_bessel(2.0, 0.0, 1), 0.30850832255367103953, 1e-13));
  // Large-argument expansion is scaled: form 1 keeps it, form 2 adds x back.
  EXPECT_TRUE(close_relative(log_bessel(100.0, 0.5, 1), 0.03989422804014327, 1e-12));
}

TEST(BesselI, EdgeValues) {
  EXPECT_EQ(log_bessel(0.0, 0.0), 0.0);
  EXPECT_EQ(log_bessel(0.0, 0.5), -1.3407807929943e154);
  BesselRequest overflow;
  overflow.x = 800.0;
  overflow.form = 0;
  EXPECT_EQ(log_bessel_i(&overflow), 1);
  EXPECT_EQ(overflow.inaccurate, 1);
  EXPECT_TRUE(close_relative(overflow.result, 795.738911950745018782531, 1e-13));  // mpmath
}

TEST(BesselI, InvalidArguments) {
  const double bad_x[] = {-1.0, missing_value(), 1.0, 1.0};
  const double bad_order[] = {0.0, 0.0, -0.5, std::nan("")};
  for (int i = 0; i < 4; ++i) {
    BesselRequest r;
    r.x = bad_x[i];
    r.order = bad_order[i];
    r.form = 2;
    EXPECT_EQ(log_bessel_i(&r), 1) << i;
    EXPECT_EQ(r.result, -1.7976931348623157e308) << i;
    EXPECT_EQ(r.inaccurate, 1) << i;
  }
}

TEST(BesselI, NegativeOrdersByRecurrence) {
  // I_{-1/2}(x) = sqrt(2/(π x)) cosh x.
  double value;
  ASSERT_EQ(log_bessel_i_extended(3.0, -0.5, &value), 0);
  EXPECT_TRUE(close_relative(value, std::log(std::sqrt(2 / (M_PI * 3.0)) * std::cosh(3.0)), 1e-13));
  EXPECT_EQ(log_bessel_i_extended(3.0, -1.0, &value), 1);
}

}  // namespace
