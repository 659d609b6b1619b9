// Derivatives of dense G blocks: each structure's packed dG/dparameter against central
// differences of the block as the G-block forming builds it, and the derivative through the
// Cholesky factor of UN against central differences of tr(A L L').
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "estimate/gradient_blocks.h"
#include "mme/g_blocks.h"

namespace {

// Checks analytic derivatives numerically: one parameter or factor element moves by h = 1e-6
// either way, and the difference of the two results over 2h must match within 1e-7. The first test
// takes its layouts from term_of, which lays out a single request, and compares
// fill_g_block_derivative with form_g_block, so both must agree on the packed element order. The
// second needs no layout: it moves elements of a lower-triangular factor and compares
// factor_element_gradient with trace_a_llt.
CovTermLayout term_of(std::int32_t type, std::int32_t t, std::int32_t band = 1) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = band;
  r.effect_columns.assign(static_cast<std::size_t>(t), 1);
  for (std::int32_t e = 0; e < t; ++e) r.effect_names.push_back("e" + std::to_string(e));
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters({r}, nullptr, false, false, &layout), LayoutStatus::ok);
  return layout.terms.at(0);
}

TEST(GBlockDerivative, EqualsCentralDifferencesOfTheFormedBlock) {
  struct Case {
    const char* what;
    CovTermLayout term;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"CS", term_of(kCovCs, 3), {2.0, 0.7}},
      {"CS with t = 1", term_of(kCovCs, 1), {2.0, 0.7}},
      {"UC", term_of(kCovUc, 3), {1.5, 0.4}},
      {"AR(1)", term_of(kCovAr, 4), {1.8, 0.6}},
      {"AR(1) with t = 1", term_of(kCovAr, 1), {1.8, 0.6}},
      {"CSH", term_of(kCovCsh, 3), {1.0, 2.5, 0.8, 0.3}},
      {"UCH", term_of(kCovUch, 3), {0.9, 1.7, 2.2, -0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The values are read through a bare pointer and indexed by k, so a list of the wrong length
    // must stop the test before the loop.
    ASSERT_EQ(c.term.params_per_group, static_cast<std::int32_t>(c.values.size()));
    const auto m = static_cast<std::size_t>(g_block_value_count(c.term));
    for (std::int32_t k = 0; k < c.term.params_per_group; ++k) {
      // Filling d with -9 makes an element that the derivative leaves unwritten fail the
      // comparison, also where the right value is 0.
      std::vector<double> d(m, -9.0), up(m), down(m);
      fill_g_block_derivative(c.term, c.values.data(), k, d.data());
      const double h = 1e-6;
      std::vector<double> vu = c.values, vd = c.values;
      vu[k] += h;
      vd[k] -= h;
      ASSERT_TRUE(form_g_block(c.term, vu.data(), up.data()));
      ASSERT_TRUE(form_g_block(c.term, vd.data(), down.data()));
      for (std::size_t e = 0; e < m; ++e) {
        EXPECT_NEAR(d[e], (up[e] - down[e]) / (2 * h), 1e-7) << "parameter " << k << " element " << e;
      }
    }
  }
}

// tr(A L L') with A symmetric, held packed with doubled off-diagonal elements.
double trace_a_llt(const std::vector<double>& a_packed, const std::vector<double>& l, int t) {
  auto el = [&](int i, int j) { return j <= i ? l[i * (i + 1) / 2 + j] : 0.0; };
  double tr = 0.0;
  for (int i = 0; i < t; ++i)
    for (int j = 0; j <= i; ++j) {
      double g = 0.0;
      for (int k = 0; k < t; ++k) g += el(i, k) * el(j, k);
      // Each off-diagonal pair is visited once, its doubled element of A standing for both (i,j)
      // and (j,i). With t = 2 the sum is a0*l0^2 + a1*l1*l0 + a2*(l1^2 + l2^2).
      tr += a_packed[i * (i + 1) / 2 + j] * g;
    }
  return tr;
}

TEST(GBlockDerivative, ThroughTheCholeskyFactorEqualsCentralDifferences) {
  for (int t : {1, 2, 4}) {
    SCOPED_TRACE(t);
    const int m = t * (t + 1) / 2;
    std::vector<double> a(m), l(m);
    for (int e = 0; e < m; ++e) {
      a[e] = 0.3 + 0.17 * e - 0.05 * e * e;
      l[e] = 1.1 - 0.13 * e + 0.02 * e * e;
    }
    for (int i = 0; i < t; ++i)
      for (int j = 0; j <= i; ++j) {
        const int e = i * (i + 1) / 2 + j;
        const double h = 1e-6;
        std::vector<double> lu = l, ld = l;
        lu[e] += h;
        ld[e] -= h;
        const double difference = (trace_a_llt(a, lu, t) - trace_a_llt(a, ld, t)) / (2 * h);
        // For t = 2, a starts 0.3, 0.42 and l starts 1.1, 0.99, so the slope at element (0,0) is
        // 2*0.3*1.1 + 0.42*0.99 = 1.0758.
        EXPECT_NEAR(factor_element_gradient(a.data(), l.data(), t, i, j), difference, 1e-7) << i << "," << j;
      }
  }
}

}  // namespace
