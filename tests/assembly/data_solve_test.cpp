// The solve over the data against the assembled equations: C v and C's diagonal computed from
// the records equal the assembled C (VC, crossed, UN by subject, WEIGHT, AR(1) REPEATED with
// reordered and incomplete subjects, no RANDOM), the solution equals the direct solve (also
// with aliased fixed columns, and on a 200,000-record crossed model), TOL and the iteration
// limit stop where they say, and a breakdown is a failure, never a convergence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "equation_fixture.h"
#include "layout_fixtures.h"
#include "mme/data_solve.h"
#include "mme/mixed_model_equations.h"
#include "qor/abi/missing_value.h"
#include "qor/host/host.h"

namespace {

const std::string kData = std::string(QOR_LIKELIHOOD_DATA) + "/";
constexpr double kSingular = 1.110223024625157e-12;

// The iterations the solve reported through the context's callback.
struct Report {
  std::int32_t iteration;
  double criterion;
};
std::vector<Report> g_reports;
std::int32_t collect_report(void*, std::int32_t iteration, double criterion) {
  g_reports.push_back({iteration, criterion});
  return 0;
}

// One model of the table: its records, layout and covariance parameters.
struct Model {
  const char* name;
  std::function<DesignData(std::vector<std::int32_t>* counts)> data;
  std::function<CovParameterLayout()> layout;
  std::vector<double> params;
  bool weighted = false;
};

DesignData from_csv(const char* file, std::vector<std::string> fixed, std::vector<std::string> random) {
  return design_from_csv(kData + file, fixed, random);
}

DesignData weighted(DesignData d) {
  for (std::size_t i = 0; i < d.records.size(); ++i) d.records[i].w = 0.5 + static_cast<double>(i % 3);
  return d;
}

// Four subjects with a random intercept each and AR(1) over three repeated levels: complete
// in order, two levels swapped, one level missing, a single observation.
DesignData repeated_design(std::vector<std::int32_t>* counts, bool with_weights) {
  const std::vector<std::vector<int>> levels = {{0, 1, 2}, {1, 0, 2}, {0, 2}, {1}};
  DesignData d;
  d.p = 2;
  d.q = 4;
  int i = 0;
  for (int s = 0; s < 4; ++s) {
    counts->push_back(static_cast<std::int32_t>(levels[s].size()));
    for (int v : levels[s]) {
      DesignRecord r;
      const double x = 0.5 * i - 1.0;
      r.columns = {0, 1, 2 + s};
      r.values = {1.0, x, 1.0};
      r.y = 2.0 + 0.7 * x + 0.3 * s - 0.2 * v + 0.1 * ((i * 7) % 5);
      r.w = with_weights ? 1.0 + 0.25 * (i % 4) : 1.0;
      r.level = v;
      d.records.push_back(r);
      ++i;
    }
  }
  return d;
}

CovParameterLayout repeated_layout() {
  RepeatedRequest rep;
  rep.cov_type = kCovAr;
  rep.block_order = 3;
  rep.subject_count = 4;
  return layout_of({term_request(kCovVc, {4})}, &rep);
}

std::vector<Model> models() {
  return {
      {"one-way VC", [](auto*) { return from_csv("oneway.csv", {"1", "v1"}, {"c0"}); },
       [] { return layout_of({term_request(kCovVc, {5})}); }, {1.7, 1.0}},
      {"crossed VC", [](auto*) { return from_csv("crossed.csv", {"1"}, {"c0", "c1"}); },
       [] { return layout_of({term_request(kCovVc, {4}), term_request(kCovVc, {3})}); }, {0.8, 2.25, 1.0}},
      {"UN intercept and slope by subject", [](auto*) { return from_csv("slopes.csv", {"1", "v1"}, {"s0,1"}); },
       [] { return layout_of({term_request(kCovUn, {1, 1}, 1, 6)}); }, {1.1, 0.3, 0.6, 1.0}},
      {"WEIGHT", [](auto*) { return weighted(from_csv("oneway.csv", {"1", "v1"}, {"c0"})); },
       [] { return layout_of({term_request(kCovVc, {5})}); }, {2.0, 1.0}, true},
      {"aliased fixed columns", [](auto*) { return from_csv("crossed.csv", {"1", "c1"}, {"c0"}); },
       [] { return layout_of({term_request(kCovVc, {4})}); }, {1.3, 1.0}},
      {"AR(1) REPEATED", [](auto* counts) { return repeated_design(counts, false); }, repeated_layout,
       {1.5, 0.4, 1.0}},
      {"AR(1) REPEATED with WEIGHT", [](auto* counts) { return repeated_design(counts, true); }, repeated_layout,
       {1.5, 0.4, 1.0}, true},
      {"no RANDOM", [](auto*) { return from_csv("oneway.csv", {"1", "v1", "c0"}, {}); },
       [] { return layout_of({}); }, {1.0}},
  };
}

class DataSolve : public EquationFixture {
 protected:
  // Loads the model and builds the assembled equations (the direct solve's build).
  void load_model(const Model& m) {
    data = m.data(&repeated_counts);
    load(data, m.layout(), m.params);
    if (layout.terms.empty() && !layout.has_repeated) state->work.cov_layout = nullptr;
    state->work.repeated_record_counts = repeated_counts.empty() ? nullptr : repeated_counts.data();
    state->options.weight_given = m.weighted ? 1 : 0;
    state->options.singular = kSingular;
    state->work.matrix_context = ctx;
    ASSERT_EQ(build_mixed_model_equations(state->fit_context(), layout.has_repeated ? kBuildRepeated : kBuildForFixedParameters),
              0);
    assembled = c_matrix();
    assembled_rhs = rhs;
  }

  // The direct solve of the assembled equations.
  std::vector<double> direct_solution() {
    auto* c = state->work.mme_matrix;
    std::vector<double> x(state->work.pq, 0.0);
    EXPECT_EQ(c->methods->mx_solve(c, assembled_rhs.data(), x.data(), 1), 0);
    return x;
  }

  void clear_solution() {
    std::fill(rhs.begin(), rhs.end(), 0.0);
    std::fill(solution.begin(), solution.end(), 0.0);
  }

  DesignData data;
  Dense assembled;
  std::vector<double> assembled_rhs;
};

double relative_gap(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]) / std::max(1.0, std::fabs(b[i])));
  return worst;
}

TEST_F(DataSolve, ProductsOverTheRecordsEqualTheAssembledEquations) {
  for (const Model& m : models()) {
    SCOPED_TRACE(m.name);
    TearDown();
    SetUp();
    repeated_counts.clear();
    load_model(m);
    const int n = state->work.pq;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<double> v(n), out(n, 99.0), expected(n, 0.0);
      for (double& x : v) x = u(rng);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) expected[i] += assembled(i, j) * v[j];
      ASSERT_EQ(multiply_equations_by_data(out.data(), state->fit_context(), v.data()), 0);
      EXPECT_LT(relative_gap(out, expected), 1e-12);
    }
    if (layout.has_repeated) {
      // The data part of the diagonal, plus G-inverse 1/ratio on the random columns, is C's.
      clear_solution();
      std::vector<double> diag(n, 0.0);
      ASSERT_EQ(compute_repeated_diagonal(state->fit_context(), diag.data()), 0);
      for (int i = 0; i < n; ++i) {
        const double g = i >= state->work.p ? 1.0 / m.params[0] : 0.0;
        EXPECT_NEAR(diag[i] + g, assembled(i, i), 1e-12 * std::max(1.0, assembled(i, i))) << "column " << i;
        EXPECT_NEAR(rhs[i], assembled_rhs[i], 1e-12 * std::max(1.0, std::fabs(assembled_rhs[i]))) << "column " << i;
      }
    }
  }
}

TEST_F(DataSolve, SolutionEqualsTheDirectSolve) {
  for (const Model& m : models()) {
    SCOPED_TRACE(m.name);
    TearDown();
    SetUp();
    repeated_counts.clear();
    load_model(m);
    const std::vector<double> direct = direct_solution();
    clear_solution();
    std::int32_t iterations = -1;
    ASSERT_EQ(solve_pcg(state->fit_context(), 1e-13, state->work.pq + 2, &iterations), kPcgConverged);
    EXPECT_GT(iterations, 0);
    EXPECT_LE(iterations, state->work.pq + 2);
    EXPECT_LT(relative_gap(solution, direct), 1e-9);
    EXPECT_LT(relative_gap(rhs, assembled_rhs), 1e-12);
  }
}

// TOL stops at the first iteration whose r'M r is at most TOL^2 times its start; the limit
// stops earlier without convergence; a limit of 0 solves nothing.
TEST_F(DataSolve, ToleranceAndLimitStopWhereTheySay) {
  load_model(models()[1]);
  const int n = state->work.pq;
  // The starting criterion r0'M r0 with x0 = M rhs, from the assembled equations.
  std::vector<double> m(n), x0(n), r0(n);
  for (int i = 0; i < n; ++i) m[i] = 1.0 / assembled(i, i);
  for (int i = 0; i < n; ++i) x0[i] = m[i] * assembled_rhs[i];
  double delta0 = 0.0;
  for (int i = 0; i < n; ++i) {
    r0[i] = assembled_rhs[i];
    for (int j = 0; j < n; ++j) r0[i] -= assembled(i, j) * x0[j];
    delta0 += r0[i] * m[i] * r0[i];
  }
  ctx->iteration_callback = &collect_report;
  for (const double tol : {1e-2, 1e-5, 1e-9}) {
    SCOPED_TRACE("TOL=" + std::to_string(tol));
    g_reports.clear();
    clear_solution();
    std::int32_t iterations = 0;
    ASSERT_EQ(solve_pcg(state->fit_context(), tol, 1000, &iterations), kPcgConverged);
    ASSERT_EQ(static_cast<std::int32_t>(g_reports.size()), iterations);
    for (std::int32_t i = 0; i < iterations; ++i) EXPECT_EQ(g_reports[i].iteration, i + 1);
    EXPECT_LE(g_reports.back().criterion, tol * tol * delta0);
    if (iterations > 1) {
      EXPECT_GT(g_reports[iterations - 2].criterion, tol * tol * delta0);
    }
    EXPECT_EQ(state->work.solver_criterion, g_reports.back().criterion);

    if (iterations > 1) {
      clear_solution();
      g_reports.clear();
      std::int32_t limited = 0;
      EXPECT_EQ(solve_pcg(state->fit_context(), tol, iterations - 1, &limited), kPcgNotConverged);
      EXPECT_EQ(limited, iterations - 1);
      EXPECT_NE(solution[0], 0.0);  // the last iterate is kept
    }
  }
  clear_solution();
  g_reports.clear();
  std::int32_t none = -1;
  EXPECT_EQ(solve_pcg(state->fit_context(), 1e-9, 0, &none), kPcgConverged);
  EXPECT_EQ(none, 0);
  EXPECT_TRUE(g_reports.empty());
  for (double v : solution) EXPECT_EQ(v, 0.0);
  ctx->iteration_callback = nullptr;
}

// Equations that are not positive definite (message 126), or values that are not finite
// (128), stop the solve with a failure code; the solution is left as it was.
TEST_F(DataSolve, BreakdownIsAFailureNotAConvergence) {
  struct Case {
    const char* what;
    int message;
    void (*spoil)(DesignData* d);
  };
  const Case cases[] = {
      {"a response too large to square", 128, [](DesignData* d) { d->records[3].y = 1e300; }},
      {"a negative weight making C indefinite", 126,
       [](DesignData* d) {
         for (DesignRecord& r : d->records) r.w = 1.0;
         d->records[0].w = -4.0;
         d->records[1].w = -4.0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    DesignData d = from_csv("oneway.csv", {"1", "v1"}, {"c0"});
    c.spoil(&d);
    load(d, layout_of({term_request(kCovVc, {5})}), {50.0, 1.0});
    state->options.weight_given = 1;
    state->options.singular = kSingular;
    state->work.matrix_context = ctx;
    std::int32_t iterations = 0;
    EXPECT_EQ(solve_pcg(state->fit_context(), 1e-12, 100, &iterations), kPcgBreakdown);
    EXPECT_TRUE(issued(856, c.message));
    for (double v : solution) EXPECT_EQ(v, 0.0);
  }
}

// A crossed model of 200,000 records, 5,000 subjects by 500 items, with an intercept and a
// two-level condition (aliased with it), at given variances: the solution over the data
// equals the direct solve to 1e-6 relative.
TEST_F(DataSolve, LargeCrossedModelEqualsTheDirectSolve) {
  constexpr int kRecords = 200000, kSubjects = 5000, kItems = 500;
  std::mt19937_64 rng(20240607);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> su(kSubjects), it(kItems);
  for (double& v : su) v = 3.0 * noise(rng);
  for (double& v : it) v = 2.0 * noise(rng);
  DesignData d;
  d.p = 3;
  d.q = kSubjects + kItems;
  d.records.reserve(kRecords);
  for (int k = 0; k < kRecords; ++k) {
    const int s = static_cast<int>(rng() % kSubjects), i = static_cast<int>(rng() % kItems);
    DesignRecord r;
    r.columns = {0, 1 + i % 2, 3 + s, 3 + kSubjects + i};
    r.values = {1.0, 1.0, 1.0, 1.0};
    r.y = 100.0 + su[s] + it[i] + (i % 2 ? 1.5 : 0.0) + 4.0 * noise(rng);
    d.records.push_back(r);
  }
  // Variances 9 and 4 for subjects and items, 16 for the residual, as ratios.
  load(d, layout_of({term_request(kCovVc, {kSubjects}), term_request(kCovVc, {kItems})}), {9.0 / 16, 4.0 / 16, 1.0});
  state->options.singular = kSingular;
  state->work.matrix_context = ctx;
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForFixedParameters), 0);
  assembled_rhs = rhs;
  const std::vector<double> direct = direct_solution();
  EXPECT_EQ(direct[2], 0.0);  // the second condition column is aliased

  clear_solution();
  std::int32_t iterations = 0;
  ASSERT_EQ(solve_pcg(state->fit_context(), 1e-10, 10000, &iterations), kPcgConverged);
  double worst = 0.0;
  for (std::size_t k = 0; k < direct.size(); ++k) {
    worst = std::max(worst, std::fabs(solution[k] - direct[k]) / std::max(1.0, std::fabs(direct[k])));
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(solution[2], 0.0);
}

}  // namespace
