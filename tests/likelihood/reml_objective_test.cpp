// The restricted likelihood over the solve of the matrix extension: equal to lme4's profiled
// REML criterion at given theta (VC, crossed VC, UN), to the textbook formula through V, and to
// lm for a fixed-effects-only model; the early returns and the scales of the objective.
#include <gtest/gtest.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "dense_reml_oracle.h"
#include "state/proc_state.h"
#include "estimate/equation_solve.h"
#include "estimate/reml_objective.h"
#include "numeric/cpu_dispatch.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/statement_records.h"

namespace {

using qor::abi::MatrixContext;
using qor::abi::MatrixObject;

struct ModelShape {
  std::string name;
  std::vector<std::string> fixed;
  std::vector<std::string> random;
  // Relative covariance of the random columns from theta (lme4's parameterization).
  Dense (*relative_g)(const std::vector<double>& theta, int q);
};

Dense diagonal_g(const std::vector<double>& theta, int q) {
  Dense g(q, q);
  for (int i = 0; i < q; ++i) g(i, i) = theta[0] * theta[0];
  return g;
}

// Crossed: 4 levels of a, then 3 levels of b.
Dense crossed_g(const std::vector<double>& theta, int q) {
  Dense g(q, q);
  for (int i = 0; i < q; ++i) g(i, i) = i < 4 ? theta[0] * theta[0] : theta[1] * theta[1];
  return g;
}

// Intercepts of the 6 groups, then their slopes: Lambda Lambda' between a group's two columns.
Dense slope_g(const std::vector<double>& t, int q) {
  const double l11 = t[0], l21 = t[1], l22 = t[2];
  const double g00 = l11 * l11, g01 = l11 * l21, g11 = l21 * l21 + l22 * l22;
  Dense g(q, q);
  const int groups = q / 2;
  for (int l = 0; l < groups; ++l) {
    g(l, l) = g00;
    g(groups + l, groups + l) = g11;
    g(l, groups + l) = g(groups + l, l) = g01;
  }
  return g;
}

const ModelShape* shape_of(const std::string& model) {
  static const ModelShape shapes[] = {
      {"oneway", {"1", "v1"}, {"c0"}, diagonal_g},
      {"crossed", {"1"}, {"c0", "c1"}, crossed_g},
      {"slopes", {"1", "v1"}, {"c0", "s0,1"}, slope_g},
  };
  for (const ModelShape& s : shapes)
    if (s.name == model) return &s;
  return nullptr;
}

std::vector<double> column(const std::vector<std::vector<double>>& rows, int k) {
  std::vector<double> c;
  for (const auto& r : rows) c.push_back(r[k]);
  return c;
}

class SolvedEquations : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_ = qor_matrix_extension_create();
    ASSERT_NE(ext_, nullptr);
    ASSERT_EQ(qor::abi::matrix_create_context(ext_, &ctx_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(ctx_->factory->mx_release(ctx_, &ctx_), 0);
    ext_->release(ext_);
  }
  // C as a finished sparse object with its p fixed columns eliminated last.
  MatrixObject* load(const Dense& c, int p) {
    MatrixObject* m = nullptr;
    EXPECT_EQ(ctx_->factory->mx_create_sparse(ctx_, &m, c.rows), 0);
    m->fixed_columns = p;
    for (int i = 0; i < c.rows; ++i)
      for (int j = i; j < c.cols; ++j)
        if (c(i, j) != 0.0 || i == j) { EXPECT_EQ(m->methods->mx_add_element(m, i, j, c(i, j), 1), 0); }
    EXPECT_EQ(m->methods->mx_finish(m, missing_value()), 0);
    return m;
  }

  // The profiled objective of the sparse path at relative covariance g.
  double profiled_objective(const Dense& x, const Dense& z, const Dense& g, const std::vector<double>& y,
                            std::vector<double>* solution = nullptr) {
    const HendersonSystem h = henderson_system(x, z, g, y);
    MatrixObject* c = load(h.c, x.cols);
    std::vector<double> sol(h.rhs.size());
    const SolveSummary s = solve_mixed_model_equations(c, h.rhs.data(), sol.data(), h.c.rows, SolveSettings{});
    EXPECT_EQ(s.code, 0);
    if (solution) *solution = sol;
    const double ypy = h.y_y - s.b_rhs;
    const std::int64_t n = x.rows;
    ObjectiveTerms t{};
    t.logdet_c = s.logdet_c;
    t.logdet_g = h.logdet_g;
    t.y_p_y = ypy;
    t.sigma2 = ypy / static_cast<double>(n - x.cols);
    t.singres = 1.110223024625157e-12;
    t.n = n;
    t.rank_x = x.cols;
    t.rank_c = s.rank;
    t.rank_g = z.cols;
    t.rank_r = static_cast<std::int32_t>(n);
    t.residual_scale = true;
    return evaluate_reml_objective(t).objective;
  }

  HostExtension* ext_ = nullptr;
  MatrixContext* ctx_ = nullptr;
};

Dense identity(int n) {
  Dense d(n, n);
  for (int i = 0; i < n; ++i) d(i, i) = 1.0;
  return d;
}

Dense scaled(Dense d, double s) {
  for (double& v : d.a) v *= s;
  return d;
}

struct PeerCase {
  std::string model;
  std::vector<double> theta;
  double criterion;
};

// lme4's criterion table: model, k, theta1..theta3 (NA beyond k), criterion.
std::vector<PeerCase> read_peer_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  std::getline(in, line);
  std::vector<PeerCase> cases;
  while (std::getline(in, line)) {
    std::stringstream cells(line);
    std::string cell;
    std::vector<std::string> f;
    while (std::getline(cells, cell, ',')) f.push_back(cell);
    if (f.size() != 6) continue;
    PeerCase c;
    c.model = f[0];
    const int k = std::stoi(f[1]);
    for (int i = 0; i < k; ++i) c.theta.push_back(std::stod(f[2 + i]));
    c.criterion = std::stod(f[5]);
    cases.push_back(c);
  }
  return cases;
}

struct ModelData {
  Dense x, z;
  std::vector<double> y;
};

ModelData model_data(const ModelShape& shape) {
  const auto rows = read_csv(likelihood_data(shape.name + ".csv"));
  const int response = static_cast<int>(rows[0].size()) - 1;
  return {design_columns(rows, shape.fixed), design_columns(rows, shape.random), column(rows, response)};
}

TEST_F(SolvedEquations, ProfiledObjectiveEqualsPeerCriterionAndTextbookFormula) {
  const auto cases = read_peer_cases(likelihood_data("lme4_criterion.csv"));
  ASSERT_EQ(cases.size(), 10u);
  for (const PeerCase& pc : cases) {
    SCOPED_TRACE(pc.model + " theta1=" + std::to_string(pc.theta[0]));
    const ModelShape* shape = shape_of(pc.model);
    ASSERT_NE(shape, nullptr);
    const ModelData d = model_data(*shape);
    const Dense g = shape->relative_g(pc.theta, d.z.cols);
    const double objective = profiled_objective(d.x, d.z, g, d.y);
    EXPECT_NEAR(objective, pc.criterion, 1e-9 * std::fabs(pc.criterion));

    // The textbook criterion at the profiled residual variance, through V.
    const RemlReference rel = textbook_reml(d.x, d.z, g, identity(d.x.rows), d.y);
    const double s2 = rel.profiled_sigma2;
    const RemlReference abs = textbook_reml(d.x, d.z, scaled(g, s2), scaled(identity(d.x.rows), s2), d.y);
    EXPECT_NEAR(objective, abs.minus2_reml, 1e-9 * std::fabs(abs.minus2_reml));
  }
}

TEST_F(SolvedEquations, DirectAndIterativeSolutionsEqualTheOracle) {
  struct SolveCase {
    const char* model;
    std::vector<double> theta;
    SolveMethod method;
  };
  const SolveCase cases[] = {
      {"oneway", {1.0}, SolveMethod::direct},   {"oneway", {1.0}, SolveMethod::iterative},
      {"crossed", {0.5, 1.5}, SolveMethod::direct}, {"crossed", {0.5, 1.5}, SolveMethod::iterative},
      {"slopes", {1.0, 0.3, 0.5}, SolveMethod::direct}, {"slopes", {1.0, 0.3, 0.5}, SolveMethod::iterative},
  };
  for (const SolveCase& sc : cases) {
    SCOPED_TRACE(std::string(sc.model) + (sc.method == SolveMethod::direct ? " direct" : " iterative"));
    const ModelShape* shape = shape_of(sc.model);
    const ModelData d = model_data(*shape);
    const Dense g = shape->relative_g(sc.theta, d.z.cols);
    const HendersonSystem h = henderson_system(d.x, d.z, g, d.y);
    MatrixObject* c = load(h.c, d.x.cols);
    std::vector<double> sol(h.rhs.size());
    SolveSettings settings;
    settings.method = sc.method;
    settings.tolerance = 1e-24;
    settings.max_iterations = 500;
    const SolveSummary s = solve_mixed_model_equations(c, h.rhs.data(), sol.data(), h.c.rows, settings);
    ASSERT_EQ(s.code, 0);
    if (sc.method == SolveMethod::iterative) {
      EXPECT_TRUE(is_missing(s.logdet_c));
      EXPECT_GT(s.iterations, 0);
    }
    const RemlReference ref = textbook_reml(d.x, d.z, g, identity(d.x.rows), d.y);
    for (int j = 0; j < d.x.cols; ++j) EXPECT_NEAR(sol[j], ref.beta[j], 1e-7 * (1 + std::fabs(ref.beta[j])));
    for (int j = 0; j < d.z.cols; ++j)
      EXPECT_NEAR(sol[d.x.cols + j], ref.u[j], 1e-7 * (1 + std::fabs(ref.u[j])));
  }
}

TEST_F(SolvedEquations, FixedEffectsOnlyModelEqualsLinearModelFit) {
  const auto rows = read_csv(likelihood_data("oneway.csv"));
  const auto lm = read_csv(likelihood_data("lm_fixed.csv"));
  ASSERT_EQ(lm.size(), 1u);
  const double sse = lm[0][0], sigma2 = lm[0][1], df = lm[0][2], minus2 = lm[0][3];
  // y ~ x + factor(g): intercept, x and the indicators of levels 2..5 (full rank).
  Dense x = design_columns(rows, {"1", "v1", "c0"});
  Dense xr(x.rows, x.cols - 1);
  for (int i = 0; i < x.rows; ++i)
    for (int j = 0, k = 0; j < x.cols; ++j)
      if (j != 2) xr(i, k++) = x(i, j);
  const Dense none(x.rows, 0);
  const HendersonSystem h = henderson_system(xr, none, Dense(0, 0), column(rows, 2));
  MatrixObject* c = load(h.c, xr.cols);
  std::vector<double> sol(h.rhs.size());
  const SolveSummary s = solve_mixed_model_equations(c, h.rhs.data(), sol.data(), h.c.rows, SolveSettings{});
  ASSERT_EQ(s.code, 0);
  const double ypy = h.y_y - s.b_rhs;
  EXPECT_NEAR(ypy, sse, 1e-9 * sse);
  EXPECT_EQ(x.rows - s.rank, static_cast<int>(df));
  ObjectiveTerms t{};
  t.logdet_c = s.logdet_c;
  t.y_p_y = ypy;
  t.sigma2 = ypy / df;
  t.singres = 1.110223024625157e-12;
  t.n = x.rows;
  t.rank_x = s.rank;
  t.rank_c = s.rank;
  t.rank_r = x.rows;
  t.residual_scale = true;
  EXPECT_NEAR(t.sigma2, sigma2, 1e-9 * sigma2);
  EXPECT_NEAR(evaluate_reml_objective(t).objective, minus2, 1e-9 * std::fabs(minus2));
}

// NOPROFILE with the residual variance as a parameter: G-inverse scaled by sigma^2 in C, the
// objective at any (G, sigma^2) equals the textbook criterion; at the profiled estimate it
// equals the profiled objective.
TEST_F(SolvedEquations, UnprofiledObjectiveEqualsTextbookCriterion) {
  const ModelShape* shape = shape_of("crossed");
  const ModelData d = model_data(*shape);
  const Dense rel = shape->relative_g({0.8, 1.3}, d.z.cols);
  const double sigma2_values[] = {0.5, 1.7, 4.0};
  for (double s2 : sigma2_values) {
    SCOPED_TRACE(s2);
    const Dense g = scaled(rel, s2 * 1.4);  // variances in absolute units
    // C with G-inverse multiplied by sigma^2 is Henderson's system for G / sigma^2.
    const HendersonSystem h = henderson_system(d.x, d.z, scaled(g, 1.0 / s2), d.y);
    MatrixObject* c = load(h.c, d.x.cols);
    std::vector<double> sol(h.rhs.size());
    const SolveSummary s = solve_mixed_model_equations(c, h.rhs.data(), sol.data(), h.c.rows, SolveSettings{});
    ASSERT_EQ(s.code, 0);
    ObjectiveTerms t{};
    t.logdet_c = s.logdet_c;
    t.logdet_g = invert_spd(g).log_det;
    t.y_p_y = h.y_y - s.b_rhs;
    t.sigma2 = s2;
    t.singres = 1.110223024625157e-12;
    t.n = d.x.rows;
    t.rank_x = d.x.cols;
    t.rank_c = s.rank;
    t.rank_g = d.z.cols;
    t.rank_r = d.x.rows;
    t.noprofile = true;
    t.residual_scale = true;
    const RemlReference ref = textbook_reml(d.x, d.z, g, scaled(identity(d.x.rows), s2), d.y);
    EXPECT_NEAR(evaluate_reml_objective(t).objective, ref.minus2_reml, 1e-9 * std::fabs(ref.minus2_reml));
  }
}

TEST(RemlObjective, EarlyReturnsAndScales) {
  const double singres = 1.110223024625157e-12;
  ObjectiveTerms base{};
  base.logdet_c = 2.0;
  base.logdet_g = -1.0;
  base.logdet_r = 3.0;
  base.sum_log_weights = 0.5;
  base.y_p_y = 12.0;
  base.sigma2 = 1.5;
  base.singres = singres;
  base.n = 10;
  base.rank_x = 2;
  base.rank_c = 5;
  base.rank_g = 3;
  base.rank_r = 10;
  base.residual_scale = true;
  const double ln2pi = std::log(2.0 * M_PI);
  const double ls = std::log(1.5);

  struct Case {
    const char* name;
    void (*edit)(ObjectiveTerms&);
    double expected;        // NaN: the missing value
    bool logdet_r_written;
    double logdet_r;
  };
  const Case cases[] = {
      {"log|C| missing", [](ObjectiveTerms& t) { t.logdet_c = missing_value(); }, NAN, false, 0},
      {"sigma2 missing", [](ObjectiveTerms& t) { t.sigma2 = missing_value(); }, NAN, false, 0},
      {"sigma2 zero", [](ObjectiveTerms& t) { t.sigma2 = 0.0; }, kCollapsedResidualObjective, false, 0},
      {"sigma2 at SINGRES", [](ObjectiveTerms& t) { t.sigma2 = t.singres; }, kCollapsedResidualObjective, false, 0},
      {"profiled", [](ObjectiveTerms&) {},
       12.0 / 1.5 - 5 * ls + 8 * ln2pi + 2.0 - 1.0 - 0.5 + 13 * ls, true, -0.5},
      {"NOPROFILE, residual a parameter", [](ObjectiveTerms& t) { t.noprofile = true; },
       12.0 / 1.5 - 5 * ls + 8 * ln2pi + 2.0 - 1.0 + 10 * ls - 0.5, true, 10 * ls - 0.5},
      {"profiled, REPEATED parameters", [](ObjectiveTerms& t) { t.repeated_params = true; t.rank_r = 9; },
       12.0 / 1.5 - 5 * ls + 8 * ln2pi + 2.0 - 1.0 + 3.0 - 0.5 + 12 * ls, true, 2.5},
      {"NOPROFILE, REPEATED parameters, sigma2 missing",
       [](ObjectiveTerms& t) {
         t.noprofile = true; t.repeated_params = true; t.residual_scale = false; t.sigma2 = missing_value();
       },
       12.0 + 8 * ln2pi + 2.0 - 1.0 + 3.0 - 0.5, true, 2.5},
      {"N equal to rank X", [](ObjectiveTerms& t) { t.n = 2; t.rank_r = 2; t.noprofile = true; },
       12.0 / 1.5 - 5 * ls + 2.0 - 1.0 + 2 * ls - 0.5, true, 2 * ls - 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectiveTerms t = base;
    c.edit(t);
    const ObjectiveValue v = evaluate_reml_objective(t);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(is_missing(v.objective));
    } else {
      EXPECT_NEAR(v.objective, c.expected, 1e-12 * std::fabs(c.expected));
    }
    EXPECT_EQ(v.logdet_r_written, c.logdet_r_written);
    if (c.logdet_r_written) { EXPECT_NEAR(v.logdet_r, c.logdet_r, 1e-12); }
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(kCollapsedResidualObjective), 0x554428a2f98d7240ULL);
}

}  // namespace

namespace {

// On the procedure state: whether the REPEATED structure has parameters of its own decides
// whether log|R| is the assembling's (AR(1), VC with GROUP=) or recomputed (profiled VC, and VC
// alone in a fixed-effects model).
TEST(RemlObjectiveOnState, RepeatedParametersKeepTheAssembledLogDetR) {
  struct Case {
    const char* name;
    std::int32_t repeated_param_count;
    bool noprofile;
    ModelKind kind;
    double logdet_r_after;  // with log|R| = 3 from the assembling, sum of log weights 0.5
  };
  // VC of one group without RANDOM effects is a fixed-effects model whose R = sigma^2 I is
  // never assembled: under NOPROFILE its one variance is sigma^2 (2 here), log|R| = 10 ln 2.
  const Case cases[] = {
      {"VC, profiled: only the residual", 1, false, ModelKind::kRepeated, -0.5},
      {"AR(1), profiled: correlation and residual", 2, false, ModelKind::kRepeated, 2.5},
      {"VC with GROUP= under NOPROFILE: two variances", 2, true, ModelKind::kRepeated, 2.5},
      {"VC alone under NOPROFILE: the residual variance", 1, true, ModelKind::kFixedOnly, 10.0 * std::log(2.0) - 0.5},
  };
  RepeatedStatement repeated{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_unique<ProcState>();
    std::memset(state.get(), 0, sizeof(ProcState));
    state->options.repeated_statement = &repeated;
    state->work.repeated_param_count = c.repeated_param_count;
    state->work.noprofile = c.noprofile ? 1 : 0;
    state->work.model_kind = c.kind;
    state->work.residual_scale = c.noprofile && c.kind != ModelKind::kFixedOnly ? 0 : 1;
    state->options.singres = 1.110223024625157e-12;
    state->results.residual_variance = 2.0;
    state->results.obs_used = 10;
    state->work.rank_r = 10;
    state->results.rank_x = 1;
    state->results.rank_c = 3;
    state->results.fit_sums.logdet_c = 1.0;
    state->results.fit_sums.logdet_r = 3.0;
    state->results.fit_sums.sum_log_weights = 0.5;
    state->results.fit_sums.y_p_y = 18.0;
    compute_objective(state->fit_context());
    EXPECT_DOUBLE_EQ(state->results.fit_sums.logdet_r, c.logdet_r_after);
  }
}

}  // namespace

// y'Py does not depend on the response's mean when X holds an intercept. With the mean 2^20
// (y'y near 1e13 over 18 records) y'y - b'rhs loses about 1e-4 of y'Py to the rounding of
// b'rhs; the solve's y'Py keeps its digits. Every value of the data is a multiple of 1/8, so
// y'y, C and the right-hand sides are exact and only the solve's own arithmetic is measured.
TEST_F(SolvedEquations, ResidualQuadraticDoesNotDependOnTheResponseMean) {
  struct MeanCase {
    const char* model;
    std::vector<double> theta;
    SolveMethod method;
  };
  const MeanCase cases[] = {{"crossed", {0.5, 1.5}, SolveMethod::direct},
                            {"slopes", {1.0, 0.3, 0.5}, SolveMethod::direct},
                            {"oneway", {0.7}, SolveMethod::iterative}};
  const double shift = 1048576.0;
  for (const MeanCase& mc : cases) {
    SCOPED_TRACE(mc.model);
    const ModelShape* shape = shape_of(mc.model);
    auto rows = read_csv(likelihood_data(std::string(mc.model) + ".csv"));
    for (auto& row : rows)
      for (double& v : row) v = std::round(v * 8.0) / 8.0;
    ModelData d{design_columns(rows, shape->fixed), design_columns(rows, shape->random),
                column(rows, static_cast<int>(rows[0].size()) - 1)};
    std::vector<double> shifted = d.y;
    for (double& v : shifted) v += shift;
    const Dense g = shape->relative_g(mc.theta, d.z.cols);
    SolveSettings settings;
    settings.method = mc.method;
    settings.tolerance = 1e-30;
    settings.max_iterations = 500;
    double ypy[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k) {
      const HendersonSystem h = henderson_system(d.x, d.z, g, k == 0 ? d.y : shifted);
      MatrixObject* c = load(h.c, d.x.cols);
      std::vector<double> sol(h.rhs.size());
      const SolveSummary s = solve_mixed_model_equations(c, h.rhs.data(), sol.data(), h.c.rows, settings);
      ASSERT_EQ(s.code, 0);
      ASSERT_TRUE(s.excess_summed);
      ypy[k] = residual_quadratic(h.y_y, s);
    }
    const RemlReference ref = textbook_reml(d.x, d.z, g, identity(d.x.rows), d.y);
    const double expected = ref.profiled_sigma2 * static_cast<double>(d.x.rows - d.x.cols);
    EXPECT_NEAR(ypy[0], expected, 1e-9 * expected);
    EXPECT_NEAR(ypy[1], ypy[0], 1e-11 * ypy[0]);
  }
}

// b'Cb - 2 b'rhs has a build for processors with the fused multiply-add and a portable one, which
// only processors without it would otherwise run: on the same equations the two agree to the
// bit, so a fit's objective does not depend on the processor. Both responses of the test above
// (the shifted one leaves a rounding in nearly every term).
TEST_F(SolvedEquations, FusedAndPortableExcessSumsAreTheSameBits) {
  for (const char* model : {"crossed", "slopes"}) {
    SCOPED_TRACE(model);
    const ModelShape* shape = shape_of(model);
    auto rows = read_csv(likelihood_data(std::string(model) + ".csv"));
    ModelData d{design_columns(rows, shape->fixed), design_columns(rows, shape->random),
                column(rows, static_cast<int>(rows[0].size()) - 1)};
    const Dense g = shape->relative_g(std::string(model) == "crossed" ? std::vector<double>{0.5, 1.5}
                                                                      : std::vector<double>{1.0, 0.3, 0.5},
                                      d.z.cols);
    for (const double shift : {0.0, 1048576.0}) {
      std::vector<double> y = d.y;
      for (double& v : y) v += shift;
      const HendersonSystem h = henderson_system(d.x, d.z, g, y);
      SolveSummary s[2];
      const CpuPath paths[2] = {CpuPath::generic, CpuPath::wide};
      for (int k = 0; k < 2; ++k) {
        force_cpu_path(paths[k]);
        MatrixObject* c = load(h.c, d.x.cols);
        std::vector<double> sol(h.rhs.size());
        s[k] = solve_mixed_model_equations(c, h.rhs.data(), sol.data(), h.c.rows, SolveSettings{});
        ASSERT_EQ(s[k].code, 0);
        ASSERT_TRUE(s[k].excess_summed);
      }
      reset_cpu_path();
      EXPECT_EQ(std::bit_cast<std::uint64_t>(s[0].excess), std::bit_cast<std::uint64_t>(s[1].excess)) << shift;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(s[0].excess_rounding), std::bit_cast<std::uint64_t>(s[1].excess_rounding))
          << shift;
    }
  }
}
