// The generic quantile search on distributions with closed-form quantiles: the
// exponential (log Q = -x, form 2, geometric steps) and the logistic (P = 1/(1 + e^-x),
// form 0, linear steps with the probe at 0), plus the failure statuses.
#include "numeric/probability/quantile_search.h"

#include <gtest/gtest.h>

#include <cmath>

#include "reference_table.h"

namespace {

// A toy distribution record: rate of an exponential, or the logistic; counts evaluations.
struct Toy {
  double rate = 1;
  double slot = 0;
  int evaluations = 0;
  double start = 1;
  double factor_up = 1.5, factor_down = 0.7;
};

int toy_start(QuantileSearch* q) {
  Toy* t = static_cast<Toy*>(q->distribution);
  q->start = t->start;
  q->factor_up = t->factor_up;
  q->factor_down = t->factor_down;
  return 0;
}

int exponential_trial(QuantileSearch* q) {
  Toy* t = static_cast<Toy*>(q->distribution);
  ++t->evaluations;
  t->slot = -t->rate * q->x_trial;  // log Q
  return 0;
}

int logistic_trial(QuantileSearch* q) {
  Toy* t = static_cast<Toy*>(q->distribution);
  ++t->evaluations;
  t->slot = 1.0 / (1.0 + std::exp(-q->x_trial));  // P
  return 0;
}

int failing_trial(QuantileSearch*) { return 1; }

QuantileSearch make_search(Toy* toy, unsigned form, unsigned interpolation, QuantileCallback trial) {
  QuantileSearch q;
  q.probability_form = form;
  q.interpolation = interpolation;
  q.tolerance = 1e-10;
  q.scale_tolerance = 1e-13;
  q.probability_slot = &toy->slot;
  q.distribution = toy;
  q.start_callback = toy_start;
  q.trial_callback = trial;
  return q;
}

TEST(QuantileSearch, FindsClosedFormQuantiles) {
  struct Case {
    const char* name;
    unsigned form, interpolation;
    double target, start;
    bool bisect;
    double expected;
  };
  const Case cases[] = {
      {"exponential, start below the quantile", 2, 2, std::log(0.01), 1.0, false, -std::log(0.01)},
      {"exponential, quantile below the start (factor_down)", 2, 2, std::log(0.9), 20.0, false, -std::log(0.9)},
      {"exponential with bisection", 2, 2, std::log(1e-5), 1.0, true, -std::log(1e-5)},
      {"logistic, linear steps, negative quantile", 0, 1, 0.2, 1.0, false, std::log(0.25)},
      {"logistic, linear steps, positive quantile", 0, 1, 0.95, 1.0, false, std::log(19.0)},
  };
  for (const Case& c : cases) {
    Toy toy;
    toy.slot = c.target;
    toy.start = c.start;
    QuantileSearch q = make_search(&toy, c.form, c.interpolation, c.form == 2 ? exponential_trial : logistic_trial);
    q.bisect = c.bisect;
    if (c.interpolation == 1) q.minimum_start = -1e300;  // the probe at 0 may turn the start negative
    ASSERT_EQ(find_quantile(&q), 0) << c.name;
    EXPECT_EQ(q.status, 0) << c.name;
    // A trial is accepted within 1.05e-8·max(1, |logit|) on the logit scale.
    EXPECT_TRUE(close_relative(q.x_trial, c.expected, 3e-8)) << c.name;
  }
}

TEST(QuantileSearch, StartMeetingTheToleranceEndsAfterOneTrial) {
  Toy toy;
  toy.slot = -2.0;
  toy.start = 2.0;
  QuantileSearch q = make_search(&toy, 2, 2, exponential_trial);
  ASSERT_EQ(find_quantile(&q), 0);
  EXPECT_EQ(toy.evaluations, 1);
  EXPECT_EQ(q.x_trial, 2.0);
}

TEST(QuantileSearch, LargeQuantileWithGeometricSteps) {
  // A quantile near 7e6 reached by wide expansions: the secant's log steps (capped at 5)
  // must be judged against the tolerance, not against |x|·tolerance, or it stops early.
  Toy toy;
  toy.rate = 1e-6;
  toy.slot = std::log(1e-3);
  toy.start = 1.0;
  toy.factor_up = toy.factor_down = 1e6;
  QuantileSearch q = make_search(&toy, 2, 2, exponential_trial);
  q.start_callback = toy_start;
  ASSERT_EQ(find_quantile(&q), 0);
  EXPECT_TRUE(close_relative(q.x_trial, -std::log(1e-3) / 1e-6, 3e-8));
}

TEST(QuantileSearch, Failures) {
  Toy far;
  far.slot = -1e6;  // quantile at 1e6: beyond 69 expansions by 1.1 from 1
  far.factor_up = 1.1;
  far.factor_down = 0.9;
  QuantileSearch q = make_search(&far, 2, 2, exponential_trial);
  EXPECT_EQ(find_quantile(&q), 1);
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(far.evaluations, 69);

  Toy below_minimum;
  below_minimum.slot = -1;
  QuantileSearch m = make_search(&below_minimum, 2, 2, exponential_trial);
  m.minimum_start = 5;
  EXPECT_EQ(find_quantile(&m), 1);
  EXPECT_EQ(m.status, kQuantileNoStart);

  Toy broken;
  broken.slot = -1;
  QuantileSearch b = make_search(&broken, 2, 2, failing_trial);
  EXPECT_EQ(find_quantile(&b), 1);

  QuantileSearch no_slot = make_search(&broken, 2, 2, exponential_trial);
  no_slot.probability_slot = nullptr;
  EXPECT_EQ(find_quantile(&no_slot), 1);
  QuantileSearch bad_form = make_search(&broken, 3, 2, exponential_trial);
  EXPECT_EQ(find_quantile(&bad_form), 1);
}

TEST(QuantileSearch, GivenBracket) {
  Toy toy;
  QuantileSearch q = make_search(&toy, 2, 2, exponential_trial);
  q.start_callback = nullptr;
  q.bracket_given = 1;
  q.trial_probability = std::log(0.3);
  q.x_below = 10;
  q.x_above = 0.01;
  ASSERT_EQ(find_quantile(&q), 0);
  EXPECT_TRUE(close_relative(q.x_trial, -std::log(0.3), 1e-8));
}

}  // namespace
