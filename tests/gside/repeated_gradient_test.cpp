// REPEATED gradient entries against central differences of the dense REML criterion with a
// block-diagonal R, per structure, with GROUP=, WEIGHT, profiled and NOPROFILE, from records
// held in memory and from records read again from UTDATA; and one entry for an arbitrary dR
// against the dense formula with C-inverse from unit solves; the average-information matrix
// against y'P V_k P V_l P y of the dense model, with V_k differences of its V; the starting
// values of AR(1) and UN from the residuals of the fixed-effects fit against the dense model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "estimate/fit_steps.h"
#include "estimate/likelihood_routines.h"
#include "state/parameter_block.h"
#include "estimate/repeated_gradient.h"
#include "estimate/starting_values.h"
#include "levelize_harness.h"
#include "mme/repeated_record_store.h"
#include "repeated_fixture.h"

namespace {

const RepeatedCase kCases[] = {
    {"ar1_profiled", kCovAr, 4, 1, false, false, false, {0.45}},
    {"ar1_profiled_intercept", kCovAr, 4, 1, false, false, true, {0.6, 0.45}},
    {"ar1_profiled_weighted", kCovAr, 4, 1, false, true, false, {-0.3}},
    {"ar1_noprofile", kCovAr, 4, 1, true, false, false, {1.3, 0.45}},
    {"ar1_noprofile_two_groups_weighted", kCovAr, 3, 2, true, true, true, {0.5, 1.3, 0.45, 0.8, -0.2}},
    {"vc_noprofile_two_groups", kCovVc, 3, 2, true, false, false, {1.1, 0.6}},
    {"vc_noprofile_intercept_weighted", kCovVc, 4, 1, true, true, true, {0.5, 1.1}},
    {"un_noprofile", kCovUn, 3, 1, true, false, false, {1.0, 0.3, 0.8, -0.2, 0.4, 0.7}},
    {"un_noprofile_two_groups_intercept", kCovUn, 3, 2, true, false, true,
     {0.4, 1.0, 0.3, 0.8, -0.2, 0.4, 0.7, 1.2, -0.1, 0.9, 0.3, 0.2, 0.6}},
    {"chol_noprofile_weighted", kCovChol, 3, 1, true, true, false, {1.0, 0.3, 0.8, -0.2, 0.4, 0.7}},
    {"un_band2_noprofile", kCovUn, 4, 1, true, false, false, {1.0, 0.3, 0.8, -0.2, 0.7, 0.25, 0.9}, 2},
};

class RepeatedGradient : public ::testing::TestWithParam<RepeatedCase> {
 protected:
  levelize_test::LevelizeHarness host_;  // the stand-in host that keeps UTDATA
};

void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], 2e-5 * std::max(1.0, std::fabs(want[k]))) << "entry " << k;
  }
}

std::vector<double> repeated_entries(RepeatedModel& m) {
  std::int32_t next = 0;
  EXPECT_EQ(add_repeated_gradient(m.state()->fit_context(), &next), 0);
  return std::vector<double>(m.gradient().begin(), m.gradient().begin() + next);
}

TEST_P(RepeatedGradient, EntriesMatchFiniteDifferences) {
  RepeatedModel m(GetParam());
  expect_close(repeated_entries(m), m.finite_difference_gradient());
}

// Records read again from UTDATA at every pass instead of held in memory: every subject is
// visited, none taken from the sums of the subjects that have every level in order.
struct RecordsFromTheFile {
  RecordsFromTheFile() { set_repeated_record_budget_for_tests(0); }
  ~RecordsFromTheFile() { set_repeated_record_budget_for_tests(-1); }
};

TEST_P(RepeatedGradient, EntriesFromTheFileMatchFiniteDifferences) {
  RepeatedModel m(GetParam());
  RecordsFromTheFile from_file;
  expect_close(repeated_entries(m), m.finite_difference_gradient());
}

// The records held for one UTDATA serve no later file, even one at the same address.
TEST(RepeatedGradientRecords, HeldRecordsFollowTheirFile) {
  levelize_test::LevelizeHarness host;
  for (const RepeatedCase& c : {kCases[0], kCases[8], kCases[4]}) {
    SCOPED_TRACE(c.name);
    RepeatedModel m(c);
    expect_close(repeated_entries(m), m.finite_difference_gradient());
    expect_close(repeated_entries(m), m.finite_difference_gradient());
  }
}

// The entry of a derivative by the dense formula, C-inverse column by column from unit solves.
double unit_solve_entry(RepeatedModel& m, const std::vector<double>& d_r, int g) {
  ProcState* st = m.state();
  const int order = st->work.pq;
  const int obs = m.x().rows;
  Dense c_inv(order, order);
  for (int j = 0; j < order; ++j) {
    std::vector<double> e(order, 0.0), x(order, 0.0);
    e[j] = 1.0;
    EXPECT_EQ(m.equations()->methods->mx_solve(m.equations(), e.data(), x.data(), 1), 0);
    for (int i = 0; i < order; ++i) c_inv(i, j) = x[i];
  }
  Dense w(obs, order);
  for (int i = 0; i < obs; ++i) {
    for (int j = 0; j < m.x().cols; ++j) w(i, j) = m.x()(i, j);
    for (int j = 0; j < m.z().cols; ++j) w(i, m.x().cols + j) = m.z()(i, j);
  }
  const Dense r_inv = invert_spd(m.full_r(m.theta())).inverse;
  const Dense d = m.spread_block(d_r, g);
  const Dense mm = multiply(multiply(r_inv, d), r_inv);
  Dense resid(obs, 1);
  for (int i = 0; i < obs; ++i) {
    resid(i, 0) = m.y()[i];
    for (int j = 0; j < order; ++j) resid(i, 0) -= w(i, j) * st->results.solution[j];
  }
  const Dense rd = multiply(r_inv, d);
  double trace = 0.0;
  for (int i = 0; i < obs; ++i) trace += rd(i, i);
  const double quad = multiply(transpose(resid), multiply(mm, resid))(0, 0);
  const Dense n = multiply(multiply(transpose(w), mm), w);
  double c_trace = 0.0;
  for (int i = 0; i < order; ++i)
    for (int j = 0; j < order; ++j) c_trace += c_inv(i, j) * n(j, i);
  const double scale = st->work.noprofile != 0 ? 1.0 : st->results.residual_variance;
  return trace - quad / scale - c_trace;
}

TEST_P(RepeatedGradient, SelectedInverseAgreesWithUnitSolves) {
  RepeatedModel m(GetParam());
  const int n = m.layout().repeated.block_order;
  std::vector<double> d_r;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) d_r.push_back(i == j ? 1.0 + 0.1 * i : 0.3 / (1 + i - j));
  for (int g = 0; g < m.layout().repeated.group_count; ++g) {
    double got = 0.0;
    ASSERT_EQ(compute_repeated_gradient(m.state()->fit_context(), d_r.data(), g, &got), 0);
    const double want = unit_solve_entry(m, d_r, g);
    EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want))) << "group " << g;
  }
}

Dense negated(const Dense& a) {
  Dense r = a;
  for (double& v : r.a) v = -v;
  return r;
}

// The average information of the dense model in the free parameters (the residual variance
// profiled out unless NOPROFILE): with V = s (Z G Z' + R) (s = 1 under NOPROFILE),
// A(k, l) = (V_k P y)' P (V_l P y), V_k the central difference of V in parameter k, and the
// residual variance's variate V / s P y taken out by its Schur complement.
std::vector<double> dense_average_information(RepeatedModel& m) {
  const ProcState& st = *m.state();
  const int obs = m.x().rows;
  const int q = m.z().cols;
  const double s = st.work.noprofile != 0 ? 1.0 : st.results.residual_variance;
  const auto v_at = [&](const std::vector<double>& theta) {
    Dense v = m.full_r(theta);
    for (int i = 0; i < obs; ++i)
      for (int k = 0; k < obs; ++k)
        for (int j = 0; j < q; ++j) v(i, k) += m.z()(i, j) * theta[0] * m.z()(k, j);
    for (double& e : v.a) e *= s;
    return v;
  };
  const Dense v = v_at(m.theta());
  const Dense vi = invert_spd(v).inverse;
  const Dense xt_vi = multiply(transpose(m.x()), vi);
  const Dense pm = add(vi, negated(multiply(multiply(transpose(xt_vi), invert_spd(multiply(xt_vi, m.x())).inverse), xt_vi)));
  Dense y(obs, 1);
  for (int i = 0; i < obs; ++i) y(i, 0) = m.y()[i];
  const Dense py = multiply(pm, y);
  std::vector<Dense> work;
  for (int k = 0; k < m.layout().derivative_count; ++k) {
    if (m.holds()[k] != 0) continue;
    std::vector<double> up = m.theta(), down = m.theta();
    const double h = 1e-6 * std::max(1.0, std::fabs(m.theta()[k]));
    up[k] += h;
    down[k] -= h;
    Dense dv = add(v_at(up), negated(v_at(down)));
    for (double& e : dv.a) e /= 2.0 * h;
    work.push_back(multiply(dv, py));
  }
  const std::size_t free = work.size();
  if (st.work.noprofile == 0) {
    Dense h = v;
    for (double& e : h.a) e /= s;
    work.push_back(multiply(h, py));
  }
  const std::size_t all = work.size();
  Dense a(static_cast<int>(all), static_cast<int>(all));
  for (std::size_t k = 0; k < all; ++k)
    for (std::size_t l = 0; l < all; ++l)
      a(static_cast<int>(k), static_cast<int>(l)) = multiply(transpose(work[k]), multiply(pm, work[l]))(0, 0);
  std::vector<double> out;
  for (std::size_t k = 0; k < free; ++k) {
    for (std::size_t l = 0; l <= k; ++l) {
      double e = a(static_cast<int>(k), static_cast<int>(l));
      if (all > free) {
        const int r = static_cast<int>(free);
        e -= a(static_cast<int>(k), r) * a(static_cast<int>(l), r) / a(r, r);
      }
      out.push_back(e);
    }
  }
  return out;
}

// The module's average information for the case's free parameters (every one free but those
// the test holds).
std::vector<double> module_average_information(RepeatedModel& m) {
  ProcState* st = m.state();
  st->work.param_count = m.layout().total;
  st->work.optimized_param_count = m.layout().derivative_count;
  ParameterBlock block{};
  block.running = 1;
  for (int k = 0; k < m.layout().derivative_count; ++k) block.free_count += m.holds()[k] == 0 ? 1 : 0;
  std::vector<double> packed(static_cast<std::size_t>(block.free_count) * (block.free_count + 1) / 2, 0.0);
  st->work.parameter_block = &block;
  st->work.derivative_buffers->ai_matrix = packed.data();
  EXPECT_EQ(likelihood_routines().compute_average_information(st->fit_context()), 0);
  st->work.parameter_block = nullptr;
  st->work.derivative_buffers->ai_matrix = nullptr;
  return packed;
}

void expect_dense_average_information(RepeatedModel& m) {
  const std::vector<double> want = dense_average_information(m);
  const std::vector<double> got = module_average_information(m);
  ASSERT_EQ(got.size(), want.size());
  double largest = 0.0;
  for (double w : want) largest = std::max(largest, std::fabs(w));
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-7 * largest) << "entry " << k;
}

// Held in memory, the subjects with every level in order come from their sums by pair of
// levels (without RANDOM terms); read again from UTDATA, every subject is visited.
TEST_P(RepeatedGradient, AverageInformationMatchesTheDenseModel) {
  RepeatedModel m(GetParam());
  expect_dense_average_information(m);
}

TEST_P(RepeatedGradient, AverageInformationFromTheFileMatchesTheDenseModel) {
  RepeatedModel m(GetParam());
  RecordsFromTheFile from_file;
  expect_dense_average_information(m);
}

INSTANTIATE_TEST_SUITE_P(Structures, RepeatedGradient, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepeatedGradientHolds, HeldFactorElementTakesNoPosition) {
  levelize_test::LevelizeHarness host;
  RepeatedModel m(kCases[7]);  // UN of order 3
  m.holds()[1] = 1;
  const std::vector<double> want = m.finite_difference_gradient();
  EXPECT_EQ(want.size(), 5u);
  expect_close(repeated_entries(m), want);
}

// A held parameter has no row in the average information: a factor element of UN, the
// random intercept's variance beside AR(1).
TEST(RepeatedGradientHolds, HeldParameterHasNoRowInTheAverageInformation) {
  for (const auto& [c, held] : {std::pair{kCases[7], 1}, std::pair{kCases[1], 0}, std::pair{kCases[8], 3}}) {
    SCOPED_TRACE(c.name);
    levelize_test::LevelizeHarness host;
    RepeatedModel m(c);
    m.holds()[static_cast<std::size_t>(held)] = 1;
    expect_dense_average_information(m);
  }
}

TEST(RepeatedGradientHolds, ProfiledVcHasNoEntry) {
  levelize_test::LevelizeHarness host;
  RepeatedModel m({"vc_profiled", kCovVc, 3, 1, false, false, false, {}});
  std::int32_t next = 0;
  EXPECT_EQ(add_repeated_gradient(m.state()->fit_context(), &next), 0);
  EXPECT_EQ(next, 0);
}

}  // namespace

namespace {

// Failures end the step (status 1012) with their message, inside a step of the stand-in host.
void (*g_spoil)(ProcState*) = nullptr;

int spoiled_gradient_step() {
  RepeatedModel m(kCases[3]);  // AR(1), NOPROFILE
  g_spoil(m.state());
  std::int32_t next = 0;
  add_repeated_gradient(m.state()->fit_context(), &next);
  return 0;
}

TEST(RepeatedGradientFailures, EndTheStepWithTheirMessage) {
  struct Case {
    const char* name;
    void (*spoil)(ProcState*);
    std::pair<int, int> message;
  };
  const Case cases[] = {
      {"no equations", [](ProcState* s) { s->work.mme_matrix = nullptr; }, {856, 1100}},
      {"no UTDATA", [](ProcState* s) { s->work.spill_files->usable_file = nullptr; }, {856, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    levelize_test::LevelizeHarness host;
    g_spoil = c.spoil;
    const StepResult result = host_run_step(host.runtime(), HostStep{"TOVARIN", "", 1, {}}, spoiled_gradient_step);
    EXPECT_EQ(result.status, 1012);
    const auto ids = host.message_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.message), ids.end());
  }
}

}  // namespace

namespace {

// LOGNOTE: one trace note per REPEATED gradient, with the iteration while the optimizer runs.
TEST(RepeatedGradientTrace, NoteByOptimizerState) {
  for (std::int32_t running : {0, 1}) {
    levelize_test::LevelizeHarness host;
    RepeatedModel m(kCases[0]);
    ParameterBlock block{};
    block.running = running;
    block.shown_iteration = 4;
    m.state()->work.parameter_block = &block;
    m.state()->options.lognote = 1;
    std::int32_t next = 0;
    EXPECT_EQ(add_repeated_gradient(m.state()->fit_context(), &next), 0);
    const auto ids = host.message_ids();
    const std::pair<int, int> want{856, running ? 820 : 825};
    EXPECT_EQ(std::count(ids.begin(), ids.end(), want), 1) << "running " << running;
  }
}

}  // namespace

namespace {

// The starting values of AR(1) and UN from the residuals of the least-squares fit, against sums
// over the dense model's observations: AR(1) the mean product at adjacent levels within a
// subject over the mean square, UN a factor whose product is the covariance of the residuals
// by pair of levels. Subjects with a missing level and with levels out of order take part. With
// a RANDOM term the start is the one before.
TEST(RepeatedStartingValues, FromTheResidualsOfTheFixedEffectsFit) {
  const RepeatedCase cases[] = {
      {"ar1_profiled", kCovAr, 4, 1, false, false, false, {0.45}},
      {"ar1_noprofile_two_groups", kCovAr, 3, 2, true, false, false, {1.3, 0.45, 0.8, -0.2}},
      {"un_noprofile", kCovUn, 3, 1, true, false, false, {1.0, 0.3, 0.8, -0.2, 0.4, 0.7}},
      {"ar1_profiled_intercept", kCovAr, 4, 1, false, false, true, {0.6, 0.45}},
  };
  for (const RepeatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    levelize_test::LevelizeHarness host;
    RepeatedModel m(c);
    ProcState* st = m.state();
    const Dense& x = m.x();
    const std::vector<double>& y = m.y();
    const int obs = static_cast<int>(y.size());
    // Least squares on the intercept and the covariate, by the 2 x 2 normal equations.
    double sxx[3] = {0, 0, 0}, sxy[2] = {0, 0};
    for (int i = 0; i < obs; ++i) {
      sxx[0] += x(i, 0) * x(i, 0);
      sxx[1] += x(i, 0) * x(i, 1);
      sxx[2] += x(i, 1) * x(i, 1);
      sxy[0] += x(i, 0) * y[static_cast<std::size_t>(i)];
      sxy[1] += x(i, 1) * y[static_cast<std::size_t>(i)];
    }
    const double det = sxx[0] * sxx[2] - sxx[1] * sxx[1];
    const double b0 = (sxx[2] * sxy[0] - sxx[1] * sxy[1]) / det, b1 = (sxx[0] * sxy[1] - sxx[1] * sxy[0]) / det;
    const int p = 2, q = x.rows > 0 ? m.z().cols : 0;
    for (int k = 0; k < p + q; ++k) st->results.solution[k] = 0.0;
    st->results.solution[0] = b0;
    st->results.solution[1] = b1;
    std::vector<double> e(static_cast<std::size_t>(obs));
    for (int i = 0; i < obs; ++i) e[static_cast<std::size_t>(i)] = y[static_cast<std::size_t>(i)] - b0 - b1 * x(i, 1);

    std::vector<double> values = m.theta();
    const std::vector<double> before = values;
    seed_repeated_from_residuals(st->fit_context(), m.layout(), values.data());
    if (c.random_intercept) {
      EXPECT_EQ(values, before);
      continue;
    }
    const RepeatedLayout& rep = m.layout().repeated;
    const int n = c.levels;
    for (int g = 0; g < c.groups; ++g) {
      SCOPED_TRACE(g);
      // Sums by pair of levels over the pairs of observations of one subject in group g.
      std::vector<double> product(static_cast<std::size_t>(n * n), 0.0), count(product.size(), 0.0);
      for (int i = 0; i < obs; ++i) {
        for (int k = 0; k < obs; ++k) {
          if (m.subjects()[i] != m.subjects()[k] || m.groups()[i] != g) continue;
          const std::size_t cell = static_cast<std::size_t>(m.levels()[i] * n + m.levels()[k]);
          product[cell] += e[static_cast<std::size_t>(i)] * e[static_cast<std::size_t>(k)];
          count[cell] += 1.0;
        }
      }
      const double* got = values.data() + rep.first_param + g * rep.params_per_group;
      if (c.cov_type == kCovAr) {
        double sq = 0, nsq = 0, lag = 0, nlag = 0;
        for (int a = 0; a < n; ++a) {
          sq += product[static_cast<std::size_t>(a * n + a)];
          nsq += count[static_cast<std::size_t>(a * n + a)];
          if (a + 1 < n) {
            lag += product[static_cast<std::size_t>(a * n + a + 1)];
            nlag += count[static_cast<std::size_t>(a * n + a + 1)];
          }
        }
        const double rho = (lag / nlag) / (sq / nsq);
        EXPECT_GT(std::fabs(rho), 0.05) << "the data carry a correlation to find";
        EXPECT_NEAR(got[rep.params_per_group - 1], rho, 1e-12);
        if (rep.params_per_group == 2) {
          EXPECT_EQ(got[0], before[static_cast<std::size_t>(rep.first_param + g * rep.params_per_group)]);
        }
      } else {
        // L L' from the packed rows of the factor.
        for (int a = 0; a < n; ++a) {
          for (int b = 0; b <= a; ++b) {
            double llt = 0;
            for (int k = 0; k <= b; ++k) llt += got[a * (a + 1) / 2 + k] * got[b * (b + 1) / 2 + k];
            const double cov = product[static_cast<std::size_t>(a * n + b)] / count[static_cast<std::size_t>(a * n + b)];
            EXPECT_NEAR(llt, cov, 1e-12 * std::max(1.0, std::fabs(cov))) << a << "," << b;
          }
        }
      }
    }
  }
}

}  // namespace
