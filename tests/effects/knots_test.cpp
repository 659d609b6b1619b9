// Spline knots of a BY group as the set-up makes them: the boundary points just outside the
// observed range (an offset that grows for a large minimum and for high degrees), the equal
// spacing continued beyond the range, DATABOUNDARY, KNOTMIN=, percentiles of the observed values,
// MULTISCALE scales and the columns per variable of each basis.
#include <gtest/gtest.h>

#include <cmath>

#include "effect_step.h"
#include "numeric/bspline_basis.h"

namespace {

using effects_test::csv_of;
using effects_test::run_effect_step;
using effects_test::StepRun;

constexpr double kOffset = 1.110223024625157e-13;

std::vector<std::string> numbers(std::initializer_list<double> values) {
  std::vector<std::string> out;
  for (double v : values) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    out.emplace_back(text);
  }
  return out;
}

struct KnotCase {
  const char* what;
  std::vector<std::string> x;
  const char* options;
  std::vector<double> knots;
  int columns_per_variable;
};

TEST(SplineKnots, KnotsOfEachMethod) {
  const auto zero_to_eight = numbers({0, 3, 8, 5, 1});
  const auto one_to_ten = numbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const double lo = -kOffset, hi = 8 + kOffset;
  const KnotCase cases[] = {
      {"EQUAL(3), degree 3: the spacing continues beyond the range", zero_to_eight, "", {-4, -2, lo, 2, 4, 6, hi, 10, 12}, 7},
      {"DATABOUNDARY", zero_to_eight, "databoundary", {lo, lo, lo, 2, 4, 6, hi, hi, hi}, 7},
      {"KNOTMIN=-3", zero_to_eight, "knotmin=-3", {-3, -3 + (lo + 3) / 2, lo, 2, 4, 6, hi, 10, 12}, 7},
      {"KNOTMAX=12 with degree 1", zero_to_eight, "degree=1 knotmax=12", {lo, 2, 4, 6, 12}, 5},
      {"degree 0", zero_to_eight, "degree=0", {2, 4, 6, hi}, 4},
      {"MULTISCALE scale 3: 8 interior knots", zero_to_eight,
       "degree=1 knotmethod=multiscale(startscale=3 endscale=3)", {lo, 8.0 / 9, 16.0 / 9, 24.0 / 9, 32.0 / 9, 40.0 / 9,
                                                                   48.0 / 9, 56.0 / 9, 64.0 / 9, hi}, 10},
      {"LIST", zero_to_eight, "degree=2 knotmethod=list(1 7)", {lo, lo, 1, 7, hi, hi}, 5},
      {"RANGEFRACTIONS", zero_to_eight, "degree=1 knotmethod=rangefractions(0.5)", {lo, 4, hi}, 3},
      {"LISTWITHBOUNDARY: the list itself", zero_to_eight, "knotmethod=listwithboundary(-1 -1 -1 4 9 9 9)",
       {-1, -1, -1, 4, 9, 9, 9}, 5},
      {"PERCENTILES(3) of 1 to 10: positions 2.5, 5 and 7.5", one_to_ten, "basis=tpf knotmethod=percentiles(3)",
       {3, 5.5, 8}, 7},
      {"PERCENTILELIST with 100: the largest value", one_to_ten, "basis=tpf knotmethod=percentilelist(100)", {10}, 5},
      {"TPF, EQUAL(4): 1, x, x^2, x^3 and four knots", zero_to_eight, "basis=tpf knotmethod=equal(4)", {1.6, 3.2, 4.8, 6.4}, 8},
      {"TPF, EQUAL(4), NOINT", zero_to_eight, "basis=tpf(noint) knotmethod=equal(4)", {1.6, 3.2, 4.8, 6.4}, 7},
      {"TPF, EQUAL(4), NOPOWERS", zero_to_eight, "basis=tpf(nopowers) knotmethod=equal(4)", {1.6, 3.2, 4.8, 6.4}, 4},
      {"natural cubic, EQUAL(4)", zero_to_eight, "naturalcubic knotmethod=equal(4)", {1.6, 3.2, 4.8, 6.4}, 4},
  };
  for (const KnotCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> y(c.x.size(), "1");
    const StepRun r = run_effect_step(csv_of({{"y", y}, {"x", c.x}}),
                                      std::string("effect s = spline(x / ") + c.options + "); model y = s; run;");
    ASSERT_EQ(r.groups.size(), 1u) << r.log;
    ASSERT_EQ(r.groups[0].pieces.size(), 1u);
    const auto& piece = r.groups[0].pieces[0];
    ASSERT_EQ(piece.knots.size(), 1u);
    const std::vector<double>& knots = piece.knots[0];
    ASSERT_EQ(knots.size(), c.knots.size());
    for (std::size_t k = 0; k < knots.size(); ++k) {
      EXPECT_NEAR(knots[k], c.knots[k], 1e-12 * std::max(1.0, std::fabs(c.knots[k]))) << "knot " << k;
    }
    EXPECT_EQ(piece.columns_per_variable, c.columns_per_variable);
  }
}

// Percentile knots without any usable observation (every response missing, or every weight 0):
// the step fails with a message, and the spool's utility files are already deleted when the
// step ends.
TEST(SplineKnots, PercentilesWithoutAnyUsableObservation) {
  struct Case {
    const char* what;
    std::vector<std::string> y, w;
  };
  const Case cases[] = {
      {"every response missing", {".", ".", "."}, {"1", "1", "1"}},
      {"every weight 0", {"1", "2", "3"}, {"0", "0", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRun r = run_effect_step(csv_of({{"y", c.y}, {"w", c.w}, {"x", {"1", "2", "3"}}}),
                                      "weight w; effect s = spline(x / knotmethod=percentiles(2)); model y = s; run;");
    EXPECT_EQ(r.status, 3000) << r.log;
    EXPECT_EQ(r.message_ids(), "174/98") << r.log;
    EXPECT_EQ(r.utility_files_left, 0u);
  }
}

// The boundary points move the smallest power of ten of the offset that changes the number.
TEST(SplineKnots, BoundaryOffsets) {
  struct Case {
    const char* what;
    double min;
    int degree;
    double expected_low;
  };
  // ln(1e-13) > -708.40 / (2 x 12): degree 12 starts from an offset multiplied by 100 until
  // its logarithm reaches -29.5, that is 1.110223024625157e-13 x 100^1.
  const Case cases[] = {
      {"a minimum of 1000000", 1000000, 3, 1000000 - kOffset * 1e3},
      {"degree 12", 0, 12, -kOffset * 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto x = numbers({c.min, c.min + 4, c.min + 8});
    const StepRun r = run_effect_step(csv_of({{"y", {"1", "2", "3"}}, {"x", x}}),
                                      "effect s = spline(x / databoundary degree=" + std::to_string(c.degree) +
                                          "); model y = s; run;");
    ASSERT_EQ(r.groups.size(), 1u) << r.log;
    const auto& knots = r.groups[0].pieces[0].knots[0];
    ASSERT_FALSE(knots.empty());
    EXPECT_LT(knots[0], c.min);
    EXPECT_EQ(knots[0], c.expected_low);
  }
}

}  // namespace

namespace {

// The basis at the last knot of a vector whose end knots repeat: the recursion stops at the
// limit interval and the last basis function is 1 there (splineDesign's value at the right
// boundary); at the first knot the first function is 1.
TEST(BSplineBasis, EndsOfRepeatedBoundaryKnots) {
  struct Case {
    double x;
    int degree;
    std::vector<double> knots;
    int first_column;               // state - degree after the call
    std::vector<double> values;     // the degree + 1 values
  };
  const Case cases[] = {
      {3, 3, {0, 0, 0, 1, 2, 3, 3, 3}, 2, {0, 0, 0, 1}},
      {0, 3, {0, 0, 0, 1, 2, 3, 3, 3}, 0, {1, 0, 0, 0}},
      {3, 2, {0, 0, 1, 2, 3, 3}, 2, {0, 0, 1}},
      {3, 1, {0, 1, 2, 3}, 2, {0, 1}},
      // Inside: the cubic values of the middle interval at 1.5 (splineDesign).
      {1.5, 3, {0, 0, 0, 1, 2, 3, 3, 3}, 1, {0.03125, 0.46875, 0.46875, 0.03125}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    int state = c.degree;
    std::vector<double> out(static_cast<std::size_t>(c.degree) + 1), right(static_cast<std::size_t>(c.degree)),
        left(static_cast<std::size_t>(c.degree));
    EXPECT_EQ(bspline_basis(c.x, c.degree, static_cast<int>(c.knots.size()), &state, c.knots.data(), out.data(),
                            right.data(), left.data()),
              0);
    EXPECT_EQ(state - c.degree, c.first_column);
    for (std::size_t r = 0; r < out.size(); ++r) EXPECT_NEAR(out[r], c.values[r], 1e-15) << r;
  }
}

}  // namespace
