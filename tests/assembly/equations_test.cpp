// The assembled mixed-model equations against the dense oracle: C and rhs after the estimation
// build and an in-place G-inverse update equal X'WX .. + G^-1 (and a rebuild), inactive columns
// of a zero variance drop out, the REPEATED assembly equals X'R^-1X with reordered and
// incomplete subjects (also with many dense columns, in memory bounded by C's), and the
// objective after assembly and solve equals lme4's REML criterion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "allocated_bytes.h"
#include "dense_oracle.h"
#include "equation_fixture.h"
#include "estimate/equation_solve.h"
#include "estimate/likelihood_routines.h"
#include "estimate/reml_objective.h"
#include "layout_fixtures.h"
#include "mme/mixed_model_equations.h"
#include "mme/r_blocks.h"
#include "mme/subject_r_block.h"
#include "numeric/packed_index.h"
#include "mme/repeated_record_store.h"
#include "mme/row_term_sums.h"
#include "mme/spill_record.h"
#include "qor/host/host.h"

namespace {

const std::string kData = std::string(QOR_LIKELIHOOD_DATA) + "/";

// The three models of the lme4 criterion table, with G relative to the residual variance.
struct Model {
  std::string name;
  std::vector<std::string> fixed, random;
  std::vector<CovTermRequest> terms;
  // Covariance parameters (ratios, then the residual 1) and the dense relative G from theta.
  std::vector<double> (*params)(const std::vector<double>& theta);
  Dense (*relative_g)(const std::vector<double>& theta, int q);
};

std::vector<double> squares(const std::vector<double>& t) {
  std::vector<double> p;
  for (double v : t) p.push_back(v * v);
  p.push_back(1.0);
  return p;
}
std::vector<double> factor(const std::vector<double>& t) { return {t[0], t[1], t[2], 1.0}; }

Dense oneway_g(const std::vector<double>& t, int q) {
  Dense g(q, q);
  for (int i = 0; i < q; ++i) g(i, i) = t[0] * t[0];
  return g;
}
Dense crossed_g(const std::vector<double>& t, int q) {
  Dense g(q, q);
  for (int i = 0; i < q; ++i) g(i, i) = i < 4 ? t[0] * t[0] : t[1] * t[1];
  return g;
}
// Subject-major: intercept and slope of each group, G = L L'.
Dense slope_g(const std::vector<double>& t, int q) {
  Dense g(q, q);
  for (int s = 0; s < q / 2; ++s) {
    g(2 * s, 2 * s) = t[0] * t[0];
    g(2 * s, 2 * s + 1) = g(2 * s + 1, 2 * s) = t[0] * t[1];
    g(2 * s + 1, 2 * s + 1) = t[1] * t[1] + t[2] * t[2];
  }
  return g;
}

const Model& model(const std::string& name) {
  static const Model models[] = {
      {"oneway", {"1", "v1"}, {"c0"}, {term_request(kCovVc, {5})}, squares, oneway_g},
      {"crossed", {"1"}, {"c0", "c1"}, {term_request(kCovVc, {4}), term_request(kCovVc, {3})}, squares, crossed_g},
      {"slopes", {"1", "v1"}, {"s0,1"}, {term_request(kCovUn, {1, 1}, 1, 6)}, factor, slope_g},
  };
  for (const Model& m : models)
    if (m.name == name) return m;
  throw std::runtime_error("no model " + name);
}

struct PeerCase {
  std::string model;
  std::vector<double> theta;
  double criterion;
};

std::vector<PeerCase> lme4_cases() {
  std::ifstream in(kData + "lme4_criterion.csv");
  std::string line;
  std::getline(in, line);
  std::vector<PeerCase> cases;
  while (std::getline(in, line)) {
    std::stringstream cells(line);
    std::vector<std::string> f;
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    PeerCase c{f[0], {}, std::stod(f[5])};
    for (int i = 0; i < std::stoi(f[1]); ++i) c.theta.push_back(std::stod(f[2 + i]));
    cases.push_back(c);
  }
  return cases;
}

// Largest |a - b| over the matrices, relative to max(1, |b|).
double gap(const Dense& a, const Dense& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.a.size(); ++i)
    worst = std::max(worst, std::fabs(a.a[i] - b.a[i]) / std::max(1.0, std::fabs(b.a[i])));
  return worst;
}

double gap(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]) / std::max(1.0, std::fabs(b[i])));
  return worst;
}

// Dense [X Z]' D [X Z] + blockdiag(0, ginv) and [X Z]' D y for a symmetric n x n weight D.
struct DenseSystem {
  Dense c;
  std::vector<double> rhs;
};
DenseSystem dense_system(const Dense& x, const Dense& z, const Dense& ginv, const Dense& d, const std::vector<double>& y) {
  Dense w(x.rows, x.cols + z.cols);
  for (int i = 0; i < x.rows; ++i) {
    for (int j = 0; j < x.cols; ++j) w(i, j) = x(i, j);
    for (int j = 0; j < z.cols; ++j) w(i, x.cols + j) = z(i, j);
  }
  DenseSystem s;
  const Dense wt = transpose(w);
  s.c = multiply(multiply(wt, d), w);
  for (int i = 0; i < z.cols; ++i)
    for (int j = 0; j < z.cols; ++j) s.c(x.cols + i, x.cols + j) += ginv(i, j);
  Dense yv(x.rows, 1);
  for (int i = 0; i < x.rows; ++i) yv(i, 0) = y[i];
  const Dense r = multiply(multiply(wt, d), yv);
  for (int i = 0; i < r.rows; ++i) s.rhs.push_back(r(i, 0));
  return s;
}

Dense identity(int n) {
  Dense d(n, n);
  for (int i = 0; i < n; ++i) d(i, i) = 1.0;
  return d;
}

class Equations : public EquationFixture {};

TEST_F(Equations, EstimationBuildAndUpdateGiveHendersonSystemAndPeerCriterion) {
  for (const PeerCase& pc : lme4_cases()) {
    SCOPED_TRACE(pc.model + " theta1=" + std::to_string(pc.theta[0]));
    const Model& m = model(pc.model);
    const DesignData d = design_from_csv(kData + m.name + ".csv", m.fixed, m.random);
    TearDown();
    SetUp();
    load(d, layout_of(m.terms), m.params(pc.theta));

    ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForEstimation), 0);
    ASSERT_EQ(form_invert_g_blocks(state->fit_context(), 1), 0);
    ASSERT_EQ(update_equations_g_inverse(state->fit_context()), 0);

    const Dense x = dense_x(d), z = dense_z(d);
    const HendersonSystem h = henderson_system(x, z, m.relative_g(pc.theta, d.q), responses(d));
    EXPECT_LT(gap(c_matrix(), h.c), 1e-10);
    EXPECT_LT(gap(rhs, h.rhs), 1e-12);
    EXPECT_NEAR(state->results.fit_sums.logdet_g, h.logdet_g, 1e-10);
    EXPECT_EQ(state->work.rank_g, d.q);

    solve_equations(state->fit_context());
    state->results.residual_variance = profiled_residual_variance(state->results);
    compute_objective(state->fit_context());
    EXPECT_NEAR(state->results.fit_sums.minus2_loglik, pc.criterion, 1e-9 * std::fabs(pc.criterion));
  }
}

TEST_F(Equations, InPlaceUpdateEqualsRebuildAtTheNewPoint) {
  const Model& m = model("slopes");
  const DesignData d = design_from_csv(kData + "slopes.csv", m.fixed, m.random);
  load(d, layout_of(m.terms), {1.0, 0.3, 0.5, 1.0});
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForEstimation), 0);
  for (const std::vector<double>& point : {std::vector<double>{0.7, -0.2, 0.4, 1.0}, {2.0, 0.1, 0.05, 1.0}}) {
    params = point;
    state->work.covparm_work = params.data();
    ASSERT_EQ(form_invert_g_blocks(state->fit_context(), 1), 0);
    ASSERT_EQ(update_equations_g_inverse(state->fit_context()), 0);
    const Dense updated = c_matrix();
    const std::vector<double> updated_rhs = rhs;
    ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForFixedParameters), 0);
    EXPECT_LT(gap(updated, c_matrix()), 1e-12);
    EXPECT_LT(gap(updated_rhs, rhs), 1e-12);
    ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForEstimation), 0);
  }
}

TEST_F(Equations, ZeroVarianceLeavesItsColumnsOutOfTheFixedParameterBuild) {
  const Model& m = model("crossed");
  const DesignData d = design_from_csv(kData + "crossed.csv", m.fixed, m.random);
  load(d, layout_of(m.terms), {0.0, 2.25, 1.0});
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForFixedParameters), 0);
  Dense z = dense_z(d), ginv(d.q, d.q);
  for (int i = 0; i < z.rows; ++i)
    for (int j = 0; j < 4; ++j) z(i, j) = 0.0;
  for (int j = 4; j < d.q; ++j) ginv(j, j) = 1.0 / 2.25;
  const DenseSystem ref = dense_system(dense_x(d), z, ginv, identity(z.rows), responses(d));
  EXPECT_LT(gap(c_matrix(), ref.c), 1e-12);
  EXPECT_LT(gap(rhs, ref.rhs), 1e-12);
  EXPECT_EQ(state->work.rank_g, 3);
}

// Crossed factors wider than the dense leading corner: A (600 levels, its last ten never met)
// across the corner's edge, B (40) and C (30, absent from every third record), with an
// intercept, a covariate and an indicator that is absent from some records, and weights. Many
// records repeat the same (A, B) cell, so equal positions get several terms.
DesignData wide_crossed_design() {
  DesignData d;
  d.p = 3;
  d.q = 600 + 40 + 30;
  for (int i = 0; i < 3000; ++i) {
    DesignRecord r;
    const double x = 0.01 * ((i * 37) % 200) - 1.0;
    r.columns = {0, 1};
    r.values = {1.0, x};
    if (i % 4 != 0) {
      r.columns.push_back(2);
      r.values.push_back(1.0);
    }
    const int a = i % 10 == 0 ? 5 : (i * 7) % 590;
    const int b = i % 10 == 0 ? 5 : (i * i + 3) % 40;
    r.columns.push_back(d.p + a);
    r.values.push_back(1.0);
    r.columns.push_back(d.p + 600 + b);
    r.values.push_back(1.0);
    if (i % 3 != 0) {
      r.columns.push_back(d.p + 640 + (i * 11) % 30);
      r.values.push_back(0.5 + 0.1 * (i % 5));
    }
    r.y = 1.0 + 0.3 * x + 0.01 * a - 0.02 * b + 0.1 * ((i * 13) % 7);
    r.w = 0.5 + 0.25 * (i % 4);
    d.records.push_back(r);
  }
  return d;
}

// The weighted data part record by record, with a flag for each position a record reaches;
// columns for which `drop` is set are left out.
struct DataPart {
  Dense c;
  std::vector<std::uint8_t> reached;
};
DataPart dense_data_part(const DesignData& d, const std::vector<std::uint8_t>& drop) {
  const int n = d.p + d.q;
  DataPart part{Dense(n, n), std::vector<std::uint8_t>(static_cast<std::size_t>(n) * n, 0)};
  for (const DesignRecord& r : d.records) {
    for (std::size_t k = 0; k < r.columns.size(); ++k) {
      for (std::size_t l = k; l < r.columns.size(); ++l) {
        const int a = r.columns[k], b = r.columns[l];
        if (drop[a] || drop[b]) continue;
        part.c(a, b) += r.w * r.values[k] * r.values[l];
        if (a != b) part.c(b, a) = part.c(a, b);
        part.reached[static_cast<std::size_t>(a) * n + b] = 1;
      }
    }
  }
  return part;
}

// The stored upper triangle of `m` (columns and rows from `first` of the reference) against
// the reference: values within the tolerance, and stored positions exactly the reached ones
// plus every diagonal.
void expect_rows(const qor::abi::MatrixObject* m, const Dense& c, const std::vector<std::uint8_t>& reached,
                 int first) {
  const int n = c.rows;
  ASSERT_EQ(m->order, n - first);
  int stored = 0;
  for (int i = 0; i < m->order; ++i) {
    ASSERT_LT(m->row_starts[i], m->row_starts[i + 1]) << "row " << i;
    ASSERT_EQ(static_cast<int>(m->column_indexes[m->row_starts[i]]), i);
    for (int k = m->row_starts[i]; k < m->row_starts[i + 1]; ++k) {
      const int j = static_cast<int>(m->column_indexes[k]);
      if (k > m->row_starts[i]) {
        ASSERT_GT(j, static_cast<int>(m->column_indexes[k - 1])) << "row " << i;
        EXPECT_TRUE(reached[static_cast<std::size_t>(first + i) * n + first + j]) << i << "," << j;
      }
      const double want = c(first + i, first + j);
      EXPECT_NEAR(m->values[k], want, 1e-12 * std::max(1.0, std::fabs(want))) << i << "," << j;
      ++stored;
    }
  }
  int expected = 0;
  for (int i = first; i < n; ++i)
    for (int j = i; j < n; ++j) expected += (i == j || reached[static_cast<std::size_t>(i) * n + j]) ? 1 : 0;
  EXPECT_EQ(stored, expected);
}

TEST_F(Equations, WideCrossedFactorsGiveTheDenseSumsAndTheReachedPattern) {
  const DesignData d = wide_crossed_design();
  const int n = d.p + d.q;
  const std::vector<double> variances = {1.5, 0.8, 2.5};
  load(d, layout_of({term_request(kCovVc, {600}), term_request(kCovVc, {40}), term_request(kCovVc, {30})}),
       {variances[0], variances[1], variances[2], 1.0});
  state->options.weight_given = 1;
  auto g_inverse_at = [&](int column, const std::vector<double>& v) {
    const int k = column - d.p;
    const double s = v[k < 600 ? 0 : k < 640 ? 1 : 2];
    return s > 0.0 ? 1.0 / s : 0.0;
  };

  // Estimation build, then the G-inverse update: C and Z'Z against the dense sums. G's blocks
  // are diagonal: Z'Z keeps its diagonal alone, what the updates read of it (C holds the rest).
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForEstimation), 0);
  DataPart part = dense_data_part(d, std::vector<std::uint8_t>(n, 0));
  {
    SCOPED_TRACE("Z'Z");
    expect_rows(state->work.zz_matrix, part.c, std::vector<std::uint8_t>(part.reached.size(), 0), d.p);
  }
  ASSERT_EQ(form_invert_g_blocks(state->fit_context(), 1), 0);
  ASSERT_EQ(update_equations_g_inverse(state->fit_context()), 0);
  Dense want = part.c;
  for (int j = d.p; j < n; ++j) want(j, j) += g_inverse_at(j, variances);
  {
    SCOPED_TRACE("C, estimation build");
    expect_rows(state->work.mme_matrix, want, part.reached, 0);
  }
  double sum_log = 0.0;
  std::vector<double> want_rhs(n, 0.0);
  for (const DesignRecord& r : d.records) {
    sum_log += std::log(r.w);
    for (std::size_t k = 0; k < r.columns.size(); ++k) want_rhs[r.columns[k]] += r.w * r.values[k] * r.y;
  }
  EXPECT_LT(gap(rhs, want_rhs), 1e-12);
  EXPECT_NEAR(state->results.fit_sums.sum_log_weights, sum_log, 1e-9);

  // Fixed-parameter build with B's variance at 0: B's columns leave the data part.
  const std::vector<double> zero_b = {1.5, 0.0, 2.5};
  params = {zero_b[0], zero_b[1], zero_b[2], 1.0};
  state->work.covparm_work = params.data();
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForFixedParameters), 0);
  std::vector<std::uint8_t> drop(n, 0);
  for (int j = d.p + 600; j < d.p + 640; ++j) drop[j] = 1;
  part = dense_data_part(d, drop);
  want = part.c;
  for (int j = d.p; j < n; ++j) want(j, j) += g_inverse_at(j, zero_b);
  SCOPED_TRACE("C, fixed-parameter build");
  expect_rows(state->work.mme_matrix, want, part.reached, 0);
}

TEST_F(Equations, WeightsScaleEveryCrossProductAndTheFixedCrossProducts) {
  const Model& m = model("oneway");
  DesignData d = design_from_csv(kData + "oneway.csv", m.fixed, m.random);
  Dense w = identity(static_cast<int>(d.records.size()));
  double sum_log = 0.0;
  for (std::size_t i = 0; i < d.records.size(); ++i) {
    d.records[i].w = 0.5 + static_cast<double>(i % 3);
    w(static_cast<int>(i), static_cast<int>(i)) = d.records[i].w;
    sum_log += std::log(d.records[i].w);
  }
  load(d, layout_of(m.terms), {2.0, 1.0});
  state->options.weight_given = 1;
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForFixedParameters), 0);
  Dense ginv(d.q, d.q);
  for (int j = 0; j < d.q; ++j) ginv(j, j) = 0.5;
  const DenseSystem ref = dense_system(dense_x(d), dense_z(d), ginv, w, responses(d));
  EXPECT_LT(gap(c_matrix(), ref.c), 1e-12);
  EXPECT_LT(gap(rhs, ref.rhs), 1e-12);
  EXPECT_NEAR(state->results.fit_sums.sum_log_weights, sum_log, 1e-12);

  // X'X: unweighted and weighted.
  const Dense x = dense_x(d);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted X'X" : "X'X");
    auto* xx = state->work.xx_matrix;
    ASSERT_EQ(xx->methods->mx_set_order(xx, d.p, d.p), 0);
    weighted ? accumulate_weighted_fixed_crossproducts(state->options, state->work)
             : accumulate_fixed_crossproducts(state->options, state->work);
    const Dense ref_xx = multiply(multiply(transpose(x), weighted ? w : identity(x.rows)), x);
    for (int i = 0; i < d.p; ++i)
      for (int j = i; j < d.p; ++j) {
        double v = 0.0;
        ASSERT_EQ(xx->methods->mx_get_element(xx, i, j, &v), 0);
        EXPECT_NEAR(v, ref_xx(i, j), 1e-10 * std::max(1.0, std::fabs(ref_xx(i, j))));
      }
  }
}

TEST_F(Equations, ModelWithoutRandomEffectsIsTheFixedEffectsSystem) {
  DesignData d = design_from_csv(kData + "oneway.csv", {"1", "v1", "c0"}, {});
  load(d, layout_of({}), {1.0});
  state->work.cov_layout = nullptr;
  ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildForEstimation), 0);
  EXPECT_EQ(update_equations_g_inverse(state->fit_context()), 0);
  const DenseSystem ref = dense_system(dense_x(d), Dense(d.records.size(), 0), Dense(0, 0),
                                       identity(static_cast<int>(d.records.size())), responses(d));
  EXPECT_LT(gap(c_matrix(), ref.c), 1e-12);
  EXPECT_LT(gap(rhs, ref.rhs), 1e-12);
  EXPECT_EQ(state->results.fit_sums.sum_log_weights, 0.0);
}

TEST_F(Equations, FirstBuildGivesTheFixedCrossProductsFromTheSameSums) {
  // 41 dense fixed columns (an intercept, 39 covariates and a copy of the first one, aliased)
  // over 300 records, alone or with a random factor of six levels, with and without weights.
  // X'X must be X'X; without weights it is C's leading block, bit for bit, so that the aliased
  // columns X'X finds are those C's own sums show.
  struct Case {
    const char* name;
    bool random;
    bool weighted;
  };
  for (const Case c : {Case{"fixed effects alone", false, false}, Case{"a random factor", true, false},
                       Case{"a random factor and weights", true, true}}) {
    SCOPED_TRACE(c.name);
    DesignData d;
    d.p = 41;
    d.q = c.random ? 6 : 0;
    for (int i = 0; i < 300; ++i) {
      DesignRecord r;
      for (int j = 0; j < 40; ++j) {
        r.columns.push_back(j);
        r.values.push_back(j == 0 ? 1.0 : 0.01 * (((i + 3) * (j + 7) * 31) % 211) - 1.0);
      }
      r.columns.push_back(40);
      r.values.push_back(r.values[1]);
      if (c.random) {
        r.columns.push_back(d.p + i % 6);
        r.values.push_back(1.0);
      }
      r.y = 0.5 * r.values[1] - 0.25 * r.values[7] + 0.1 * ((i * 13) % 7);
      r.w = c.weighted ? 0.5 + 0.25 * (i % 4) : 1.0;
      d.records.push_back(r);
    }
    TearDown();
    SetUp();
    if (c.random) {
      load(d, layout_of({term_request(kCovVc, {6})}), {2.0, 1.0});
    } else {
      load(d, layout_of({}), {1.0});
      state->work.cov_layout = nullptr;
    }
    state->options.weight_given = c.weighted ? 1 : 0;
    ASSERT_EQ(build_equations_and_crossproducts(state->fit_context()), 0);
    DesignData unweighted = d;
    for (DesignRecord& r : unweighted.records) r.w = 1.0;
    const DataPart xx_part = dense_data_part(unweighted, std::vector<std::uint8_t>(d.p + d.q, 0));
    Dense xtx(d.p, d.p);
    std::vector<std::uint8_t> reached(static_cast<std::size_t>(d.p) * d.p);
    for (int i = 0; i < d.p; ++i) {
      for (int j = 0; j < d.p; ++j) {
        xtx(i, j) = xx_part.c(i, j);
        reached[static_cast<std::size_t>(i) * d.p + j] = xx_part.reached[static_cast<std::size_t>(i) * (d.p + d.q) + j];
      }
    }
    const qor::abi::MatrixObject* xx = state->work.xx_matrix;
    const qor::abi::MatrixObject* cm = state->work.mme_matrix;
    expect_rows(xx, xtx, reached, 0);
    if (c.weighted) continue;
    for (int i = 0; i < d.p; ++i) {
      for (int k = xx->row_starts[i]; k < xx->row_starts[i + 1]; ++k) {
        const int in_c = cm->row_starts[i] + (k - xx->row_starts[i]);
        ASSERT_EQ(cm->column_indexes[in_c], xx->column_indexes[k]) << "row " << i;
        EXPECT_EQ(cm->values[in_c], xx->values[k]) << i << "," << xx->column_indexes[k];
      }
    }
  }
}

// Four subjects with a random intercept each and AR(1) over three repeated levels: complete
// in order, two levels swapped, one level missing, a single observation.
DesignData repeated_design(std::vector<std::int32_t>* counts) {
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
      r.w = 1.0 + 0.25 * (i % 4);
      r.level = v;
      d.records.push_back(r);
      ++i;
    }
  }
  return d;
}

// REPEATED records read back from UTDATA at every pass (`from_file`) or held in memory, for the
// life of the object; the default budget afterwards.
struct RecordBudget {
  explicit RecordBudget(bool from_file) { set_repeated_record_budget_for_tests(from_file ? 0 : -1); }
  ~RecordBudget() { set_repeated_record_budget_for_tests(-1); }
  RecordBudget(const RecordBudget&) = delete;
  RecordBudget& operator=(const RecordBudget&) = delete;
};

// Records held in memory (a complete subject from the sums by pair of levels) and records read
// again from UTDATA at every pass (every subject visited), with and without WEIGHT.
TEST_F(Equations, RepeatedSubjectsEqualTheDenseResidualForm) {
  const double rho = 0.4, ratio = 1.5;
  for (const bool weighted : {false, true})
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(std::string(weighted ? "WEIGHT" : "no WEIGHT") + (from_file ? ", from UTDATA" : ", held"));
    TearDown();
    SetUp();
    const RecordBudget budget(from_file);
    std::vector<std::int32_t> counts;
    const DesignData d = repeated_design(&counts);
    RepeatedRequest rep;
    rep.cov_type = kCovAr;
    rep.block_order = 3;
    rep.subject_count = 4;
    const CovParameterLayout lay = layout_of({term_request(kCovVc, {4})}, &rep);
    ASSERT_EQ(lay.total, 3);
    load(d, lay, {ratio, rho, 1.0});
    repeated_counts = counts;
    state->work.repeated_record_counts = repeated_counts.data();
    state->options.weight_given = weighted ? 1 : 0;
    ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildRepeated), 0);

    // Dense reference: W^1/2 R^-1 W^1/2 block by subject, R the AR(1) block restricted.
    const int n = static_cast<int>(d.records.size());
    const Square full = ar1_matrix(3, 1.0, rho);
    Dense dm(n, n);
    double logdet_r = 0.0, sum_log = 0.0;
    int first = 0;
    for (int s = 0; s < 4; ++s) {
      const int t = counts[s];
      Square sub(static_cast<std::size_t>(t) * t);
      for (int j = 0; j < t; ++j)
        for (int k = 0; k < t; ++k) sub[j * t + k] = full[d.records[first + j].level * 3 + d.records[first + k].level];
      const DenseInverse inv = invert_spd(sub, t);
      logdet_r += inv.log_det;
      for (int j = 0; j < t; ++j) {
        const double wj = weighted ? d.records[first + j].w : 1.0;
        if (weighted) sum_log += std::log(wj);
        for (int k = 0; k < t; ++k) {
          const double wk = weighted ? d.records[first + k].w : 1.0;
          dm(first + j, first + k) = std::sqrt(wj) * inv.inverse[j * t + k] * std::sqrt(wk);
        }
      }
      first += t;
    }
    Dense ginv(4, 4);
    for (int j = 0; j < 4; ++j) ginv(j, j) = 1.0 / ratio;
    const std::vector<double> y = responses(d);
    const DenseSystem ref = dense_system(dense_x(d), dense_z(d), ginv, dm, y);
    double yry = 0.0;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) yry += y[i] * dm(i, k) * y[k];

    EXPECT_LT(gap(c_matrix(), ref.c), 1e-12);
    EXPECT_LT(gap(rhs, ref.rhs), 1e-12);
    EXPECT_NEAR(state->results.fit_sums.y_rinv_y, yry, 1e-10 * yry);
    EXPECT_NEAR(state->results.fit_sums.logdet_r, logdet_r, 1e-12);
    EXPECT_EQ(state->work.rank_r, n);
    EXPECT_NEAR(state->results.fit_sums.sum_log_weights, sum_log, 1e-12);
    EXPECT_EQ(state->work.repeated_levels_checked, 1);
  }
}

// The most bytes held, above `g_held_base`, at any insert into C (C's own method table saved in
// `g_c_methods`): a REPEATED build inserts the terms past the corner chunk by chunk of subjects.
const qor::abi::MatrixMethods* g_c_methods = nullptr;
std::int64_t g_held_base = 0;
std::int64_t g_most_held = 0;

std::int32_t add_element_watching_memory(qor::abi::MatrixObject* m, std::int32_t i, std::int32_t j, double v,
                                         std::int32_t mode) {
  g_most_held = std::max(g_most_held, allocated_bytes() - g_held_base);
  return g_c_methods->mx_add_element(m, i, j, v, mode);
}

// Subjects whose records carry 600 dense covariates (C partly past its leading corner), a random
// intercept each and AR(1) over two levels: C and rhs equal the dense residual form, and the
// memory held while a chunk's sums go into C stays within a few dense triangles of C and the row
// sums' fold buffer, however many pairs of records the chunk's subjects have (a list of their
// terms would take 3 MB a subject).
TEST_F(Equations, RepeatedSubjectsOfManyDenseColumnsGiveTheDenseFormInBoundedMemory) {
  const double rho = 0.4, ratio = 1.5;
  const int covariates = 600, subjects = 16, levels = 2;
  std::vector<std::int32_t> counts;
  DesignData d;
  d.p = covariates + 1;
  d.q = subjects;
  std::uint64_t state_bits = 99;
  const auto uniform = [&state_bits] {
    state_bits = state_bits * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_bits >> 11) / 9007199254740992.0 * 4.0 - 2.0;
  };
  for (int s = 0; s < subjects; ++s) {
    counts.push_back(levels);
    for (int v = 0; v < levels; ++v) {
      DesignRecord r;
      for (int j = 0; j <= covariates; ++j) {
        r.columns.push_back(j);
        r.values.push_back(j == 0 ? 1.0 : uniform());
      }
      r.columns.push_back(d.p + s);
      r.values.push_back(1.0);
      r.y = 3.0 + uniform();
      r.level = v;
      d.records.push_back(r);
    }
  }
  RepeatedRequest rep;
  rep.cov_type = kCovAr;
  rep.block_order = levels;
  rep.subject_count = subjects;
  const CovParameterLayout lay = layout_of({term_request(kCovVc, {subjects})}, &rep);
  load(d, lay, {ratio, rho, 1.0});
  repeated_counts = counts;
  state->work.repeated_record_counts = repeated_counts.data();

  qor::abi::MatrixObject* c = state->work.mme_matrix;
  qor::abi::MatrixMethods watching = *c->methods;
  watching.mx_add_element = &add_element_watching_memory;
  g_c_methods = c->methods;
  c->methods = &watching;
  g_most_held = 0;
  g_held_base = allocated_bytes();
  const int built = build_mixed_model_equations(state->fit_context(), kBuildRepeated);
  c->methods = g_c_methods;
  ASSERT_EQ(built, 0);
  const std::int64_t n = d.p + d.q;
  const std::int64_t triangle = n * (n + 1) / 2 * 8;
  EXPECT_LE(g_most_held, 8 * triangle + 16 * RowTermSums::kFoldTerms);

  // Dense reference: R^-1 block by subject (every subject has the levels in order).
  const int records = static_cast<int>(d.records.size());
  const DenseInverse inv = invert_spd(ar1_matrix(levels, 1.0, rho), levels);
  Dense dm(records, records);
  for (int s = 0; s < subjects; ++s)
    for (int j = 0; j < levels; ++j)
      for (int k = 0; k < levels; ++k) dm(levels * s + j, levels * s + k) = inv.inverse[j * levels + k];
  Dense ginv(subjects, subjects);
  for (int j = 0; j < subjects; ++j) ginv(j, j) = 1.0 / ratio;
  const DenseSystem ref = dense_system(dense_x(d), dense_z(d), ginv, dm, responses(d));
  EXPECT_LT(gap(c_matrix(), ref.c), 1e-12);
  EXPECT_LT(gap(rhs, ref.rhs), 1e-12);
}

double unit_in_last_place(double x) { return std::nextafter(std::fabs(x), INFINITY) - std::fabs(x); }

// Subjects in the four patterns of repeated_design, a random intercept each; every value a
// multiple of 1/8 and the response moved by `shift`.
DesignData shifted_repeated_design(std::vector<std::int32_t>* counts, int subjects, double shift) {
  const std::vector<std::vector<int>> levels = {{0, 1, 2}, {1, 0, 2}, {0, 2}, {1}};
  DesignData d;
  d.p = 2;
  d.q = subjects;
  int i = 0;
  for (int s = 0; s < subjects; ++s) {
    const std::vector<int>& pattern = levels[static_cast<std::size_t>(s % 4)];
    counts->push_back(static_cast<std::int32_t>(pattern.size()));
    for (int v : pattern) {
      DesignRecord r;
      const double x = 0.125 * ((i * 5) % 17) - 1.0;
      r.columns = {0, 1, 2 + s};
      r.values = {1.0, x, 1.0};
      r.y = shift + std::round(8.0 * (2.0 + 0.7 * x + 0.03 * s - 0.2 * v + 0.1 * ((i * 7) % 5))) / 8.0;
      r.level = v;
      d.records.push_back(r);
      ++i;
    }
  }
  return d;
}

// With the response's mean at 2^20, y'R^-1 y (near 1e14 over 120 records) and X'R^-1 y are
// sums of terms of the size of the mean's square whose last digits carry y'Py. They equal the
// same products of the module's own R^-1 elements summed in quadruple precision: y'R^-1 y to
// its last bit, rhs with its rounding beside it to far below it, whatever the subjects'
// order, missing levels and WEIGHT, from the records held in memory (the sums by pair of
// levels) and read again from UTDATA. The weights are squares, so that the sums by pair of
// levels, formed once from sqrt(w) y, are exact too. Plain sums are off by a few units in the
// last place of y'R^-1 y, and rhs has none of the digits below its last.
TEST_F(Equations, RepeatedResponseSumsKeepTheirLastDigits) {
  struct Case {
    const char* name;
    std::int32_t cov_type;
    bool noprofile;
    bool weighted;
    std::vector<double> params;  // the intercept variance, the R block's, the residual's
  };
  const Case cases[] = {{"AR(1)", kCovAr, false, false, {1.5, 0.4, 1.0}},
                        {"AR(1) with WEIGHT", kCovAr, false, true, {1.5, -0.3, 1.0}},
                        {"UN", kCovUn, true, false, {0.5, 1.3, 0.37, 0.9, -0.25, 0.55, 1.45}}};
  const int subjects = 40;
  const std::int32_t n = 3;
  for (const Case& c : cases)
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (from_file ? ", from UTDATA" : ", held"));
    TearDown();
    SetUp();
    const RecordBudget budget(from_file);
    std::vector<std::int32_t> counts;
    DesignData d = shifted_repeated_design(&counts, subjects, 1048576.0);
    for (std::size_t i = 0; i < d.records.size(); ++i) d.records[i].w = c.weighted ? 0.25 * (1 + i % 3) * (1 + i % 3) : 1.0;
    RepeatedRequest rep;
    rep.cov_type = c.cov_type;
    rep.band = kUnlimitedBand;
    rep.block_order = n;
    rep.subject_count = subjects;
    const CovParameterLayout lay = layout_of({term_request(kCovVc, {subjects})}, &rep, c.noprofile);
    ASSERT_EQ(lay.total, static_cast<std::int32_t>(c.params.size()));
    load(d, lay, c.params);
    if (c.noprofile) {
      state->work.noprofile = 1;
      state->work.residual_scale = 0;
      state->results.residual_variance = 1.0;
    }
    state->options.weight_given = c.weighted ? 1 : 0;
    repeated_counts = counts;
    state->work.repeated_record_counts = repeated_counts.data();
    ASSERT_EQ(build_mixed_model_equations(state->fit_context(), kBuildRepeated), 0);

    // The reference: R^-1 of each subject as the module inverts it, r = f_e R^-1_ek f_k with
    // f = sqrt(w) in double as the module forms it, every product and sum after it exact.
    const double* formed = state->work.r_block_objects[0]->values;
    std::vector<double> group_inverse(formed, formed + n * (n + 1) / 2);
    invert_r_block(group_inverse.data(), n, state->options.singres);
    __float128 y_rinv_y = 0;
    std::vector<__float128> rhs_sum(static_cast<std::size_t>(d.p + d.q), 0);
    std::size_t first = 0;
    for (int s = 0; s < subjects; ++s) {
      const std::int32_t t = counts[static_cast<std::size_t>(s)];
      std::vector<std::int32_t> levels;
      for (std::int32_t j = 0; j < t; ++j) levels.push_back(d.records[first + j].level);
      std::vector<double> inverse = group_inverse;
      // Held complete subjects go in through their sums by pair of levels: R^-1 times the
      // pair's sum of sqrt(w) y products.
      const bool complete = covers_levels_in_order(levels.data(), t, n);
      const bool by_pairs = complete && !from_file;
      if (!complete) {
        inverse.assign(static_cast<std::size_t>(t) * (t + 1) / 2, 0.0);
        ASSERT_TRUE(restrict_r_block(formed, n, levels.data(), t, inverse.data()));
        invert_r_block(inverse.data(), t, state->options.singres);
      }
      for (std::int32_t e = 0; e < t; ++e) {
        const DesignRecord& re = d.records[first + e];
        for (std::int32_t k = 0; k < t; ++k) {
          const DesignRecord& rk = d.records[first + k];
          const double element = inverse[packed_lower_index(std::max(e, k), std::min(e, k))];
          const double r = by_pairs ? element : std::sqrt(re.w) * element * std::sqrt(rk.w);
          const __float128 f = by_pairs ? static_cast<__float128>(std::sqrt(re.w)) * std::sqrt(rk.w) : 1;
          y_rinv_y += f * re.y * r * rk.y;
          for (std::size_t l = 0; l < re.columns.size(); ++l)
            rhs_sum[static_cast<std::size_t>(re.columns[l])] += f * re.values[l] * r * rk.y;
        }
      }
      first += static_cast<std::size_t>(t);
    }
    const double yry = state->results.fit_sums.y_rinv_y;
    EXPECT_LE(std::fabs(static_cast<double>(static_cast<__float128>(yry) - y_rinv_y)), unit_in_last_place(yry));
    for (std::size_t a = 0; a < rhs_sum.size(); ++a) {
      const __float128 carried = static_cast<__float128>(rhs[a]) + rhs_rounding[a];
      EXPECT_LE(std::fabs(static_cast<double>(carried - rhs_sum[a])), 1e-6 * unit_in_last_place(rhs[a])) << "rhs " << a;
    }
  }
}

TEST_F(Equations, FailuresEndTheStepWithTheirMessage) {
  struct Case {
    const char* what;
    int message;
    void (*spoil)(EquationFixture& f, std::vector<std::int32_t>* counts, DesignData* d);
  };
  const Case cases[] = {
      {"duplicated repeated level", 62,
       [](EquationFixture&, std::vector<std::int32_t>*, DesignData* d) { d->records[1].level = 0; }},
      {"more records than levels", 62,
       [](EquationFixture&, std::vector<std::int32_t>* counts, DesignData*) {
         (*counts)[0] = 4;
         (*counts)[1] = 2;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::vector<std::int32_t> counts;
    DesignData d = repeated_design(&counts);
    c.spoil(*this, &counts, &d);
    RepeatedRequest rep;
    rep.cov_type = kCovAr;
    rep.block_order = 3;
    rep.subject_count = 4;
    load(d, layout_of({term_request(kCovVc, {4})}, &rep), {1.0, 0.3, 1.0});
    repeated_counts = counts;
    state->work.repeated_record_counts = repeated_counts.data();
    EXPECT_THROW(build_mixed_model_equations(state->fit_context(), kBuildRepeated), HostStepEnd);
    EXPECT_TRUE(issued(856, c.message));
  }

  TearDown();
  SetUp();
  const Model& m = model("oneway");
  load(design_from_csv(kData + "oneway.csv", m.fixed, m.random), layout_of(m.terms), {1.0, 1.0});
  close_spill_files(state->work);
  EXPECT_THROW(build_mixed_model_equations(state->fit_context(), kBuildForEstimation), HostStepEnd);
  EXPECT_TRUE(issued(856, 6));
}

}  // namespace
