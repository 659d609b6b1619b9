// The least-squares service over real rows: the crossproducts pass of a one-way design
// (one indicator column per level) against counts and sums taken by hand from the fixture
// orders.csv (levels a: y 2; b: y 1, 4, 6; c: y 3, 5), and the level means it solves for.
#include <gtest/gtest.h>

#include "levelize/least_squares_service.h"
#include "levelize_harness.h"

namespace {

using levelize_test::DesignPlan;
using levelize_test::EffectPlan;
using levelize_test::LevelizeHarness;

TEST(LeastSquaresPass, OneWayCrossproductsAndMeansFromTheRows) {
  LevelizeHarness h;
  DesignPlan plan;
  plan.classes = {{"c"}};
  plan.responses = {"y"};
  plan.effects = {EffectPlan{"c", {"c"}}};
  ASSERT_TRUE(h.open("orders", {}, plan));
  ASSERT_TRUE(h.next_group());
  ASSERT_EQ(h.levelize(), LevelizeResult::kDone);
  LevelizationContext& c = h.context();
  auto* xpx = static_cast<double*>(get_derived_matrix(&c, kLsCrossproducts));
  ASSERT_NE(xpx, nullptr);
  ASSERT_EQ(c.least_squares.equation_count, 3);
  EXPECT_EQ(c.least_squares.rows_accumulated, 6);
  // Packed order 4: level counts on the diagonal, no cross terms, y sums, y'y.
  const double expected[10] = {1, 0, 3, 0, 0, 2, 2, 11, 8, 91};
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(xpx[i], expected[i]) << i;
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  LeastSquaresSolution* sol = least_squares_solve(&c, identity, 3, 0, "de");
  ASSERT_NE(sol->estimates, nullptr);
  EXPECT_EQ(sol->rank, 3);
  EXPECT_NEAR(sol->estimates[0], 2.0, 1e-12);
  EXPECT_NEAR(sol->estimates[1], 11.0 / 3.0, 1e-12);
  EXPECT_NEAR(sol->estimates[2], 4.0, 1e-12);
  free_least_squares_solution(sol);
  // Residual sum of squares: (1-11/3)^2 + (4-11/3)^2 + (6-11/3)^2 + 1 + 1.
  const double sse = 64.0 / 9 + 1.0 / 9 + 49.0 / 9 + 2.0;
  EXPECT_NEAR(*static_cast<double*>(get_derived_matrix(&c, kLsResidualBlock)), sse, 1e-10);
  // A freed cache recomputes from the rows.
  get_derived_matrix(&c, kLsFreeCache);
  auto* again = static_cast<double*>(get_derived_matrix(&c, kLsCrossproducts));
  EXPECT_DOUBLE_EQ(again[9], 91.0);
}

}  // namespace
