// NLopt as an independent oracle: a four-parameter bounded problem without a closed-form
// minimiser, solved by NLopt's bounded L-BFGS and SLSQP, must give the same minimiser as our
// gradient techniques.
#include <gtest/gtest.h>
#include <nlopt.h>

#include <cmath>

#include "bridge_harness.h"

namespace {

// f = sum (x_i - c_i)^2 + x_i x_{i+1} / 2 + x_i^4 / 10 on [0, 2]^4 with c = (2, -1, 1.5, 3):
// x1 ends on its lower bound and x3 near its upper one.
constexpr double kCentre[4] = {2, -1, 1.5, 3};

double coupled_value(const double* x) {
  double f = 0;
  for (int i = 0; i < 4; ++i) f += (x[i] - kCentre[i]) * (x[i] - kCentre[i]) + 0.1 * std::pow(x[i], 4);
  for (int i = 0; i < 3; ++i) f += 0.5 * x[i] * x[i + 1];
  return f;
}

void coupled_gradient(const double* x, double* g) {
  for (int i = 0; i < 4; ++i) g[i] = 2 * (x[i] - kCentre[i]) + 0.4 * std::pow(x[i], 3);
  for (int i = 0; i < 3; ++i) {
    g[i] += 0.5 * x[i + 1];
    g[i + 1] += 0.5 * x[i];
  }
}

void coupled_hessian(const double* x, double* h) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) h[i * (i + 1) / 2 + j] = i == j ? 2 + 1.2 * x[i] * x[i] : (i - j == 1 ? 0.5 : 0);
}

TestObjective coupled_quartic() {
  TestObjective t;
  t.name = "coupled_quartic";
  t.start = {0.5, 0.5, 0.5, 0.5};
  t.lower = {0, 0, 0, 0};
  t.upper = {2, 2, 2, 2};
  t.value = coupled_value;
  t.gradient = coupled_gradient;
  t.hessian = coupled_hessian;
  t.fails = [](const double*) { return false; };
  return t;
}

double nlopt_objective(unsigned n, const double* x, double* grad, void*) {
  if (grad != nullptr) coupled_gradient(x, grad);
  return coupled_value(x);
}

std::vector<double> nlopt_minimiser(nlopt_algorithm algorithm) {
  nlopt_opt opt = nlopt_create(algorithm, 4);
  const double lower[4] = {0, 0, 0, 0}, upper[4] = {2, 2, 2, 2};
  nlopt_set_lower_bounds(opt, lower);
  nlopt_set_upper_bounds(opt, upper);
  nlopt_set_min_objective(opt, nlopt_objective, nullptr);
  nlopt_set_xtol_rel(opt, 1e-12);
  nlopt_set_ftol_rel(opt, 1e-15);
  std::vector<double> x = {0.5, 0.5, 0.5, 0.5};
  double f;
  const nlopt_result result = nlopt_optimize(opt, x.data(), &f);
  nlopt_destroy(opt);
  EXPECT_GT(result, 0);
  return x;
}

TEST(NloptOracle, GradientTechniquesAgreeWithNlopt) {
  const std::vector<double> reference = nlopt_minimiser(NLOPT_LD_LBFGS);
  const std::vector<double> second = nlopt_minimiser(NLOPT_LD_SLSQP);
  for (int i = 0; i < 4; ++i) ASSERT_NEAR(reference[i], second[i], 1e-6) << "the two oracle runs disagree";
  EXPECT_EQ(reference[1], 0.0) << "the oracle problem must keep an active bound";
  const int techniques[] = {kTechniqueQuasiNewton, kTechniqueNewtonRidge, kTechniqueNewtonRaphson,
                            kTechniqueTrustRegion, kTechniqueDoubleDogleg, kTechniqueConjugateGradient};
  for (int technique : techniques) {
    SCOPED_TRACE(technique);
    ModuleSide m(coupled_quartic());
    // GCONV off and a tight ABSGCONV, as a user asks for an accurate minimiser.
    ASSERT_EQ(m.apply_options(NloptionsNode().slot(statement_names::nloptions::kSlotGconv, 0).slot(statement_names::nloptions::kSlotAbsgconv, 1e-8)), 0);
    ASSERT_EQ(m.set_technique(technique), 0);
    ASSERT_EQ(m.run(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m.free_values[i], reference[i], 1e-6);
  }
}

}  // namespace
