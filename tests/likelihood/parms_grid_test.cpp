// The PARMS grid: odometer order, the screen of a point (UN blocks, VC floor, residual, bounds),
// the tie rule, PARMSDATA= record counts, and a search on the procedure state whose best point
// has lme4's smallest REML criterion.
#include <gtest/gtest.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "dense_reml_oracle.h"
#include "state/proc_state.h"
#include "estimate/likelihood_routines.h"
#include "estimate/parms_grid.h"
#include "layout_fixtures.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/statement_records.h"

namespace {

constexpr double kSingres = 1.110223024625157e-12;

std::vector<std::vector<double>> all_points(ValueListGrid& grid, int count) {
  std::vector<std::vector<double>> points;
  std::vector<double> p(count);
  while (grid.current(p.data())) {
    points.push_back(p);
    grid.advance();
  }
  return points;
}

TEST(ParmsGrid, OdometerVisitsTheLastParameterFastest) {
  struct Case {
    const char* name;
    std::vector<double> list;
    std::vector<std::int32_t> ends;
    bool one_value_each;
    std::vector<std::vector<double>> expected;
  };
  const Case cases[] = {
      {"(1 2) (3) (4 5)", {1, 2, 3, 4, 5}, {2, 3, 5}, false, {{1, 3, 4}, {1, 3, 5}, {2, 3, 4}, {2, 3, 5}}},
      {"one parameter", {7, 8, 9}, {3}, false, {{7}, {8}, {9}}},
      {"one value each", {1, 2, 3}, {}, true, {{1, 2, 3}}},
      {"(1 2) (3 4 5)", {1, 2, 3, 4, 5}, {2, 5}, false, {{1, 3}, {1, 4}, {1, 5}, {2, 3}, {2, 4}, {2, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<int>(c.expected[0].size());
    ValueListGrid grid(c.list.data(), c.ends.empty() ? nullptr : c.ends.data(), count, c.one_value_each);
    EXPECT_EQ(grid.empty_parameter(), 0);
    EXPECT_EQ(grid.point_count(), c.expected.size());
    EXPECT_EQ(all_points(grid, count), c.expected);
  }
}

TEST(ParmsGrid, EmptyValueListAndGridSize) {
  const std::vector<double> list = {1, 2, 3};
  const std::vector<std::int32_t> ends = {2, 2, 3};  // parameter 2 has no value
  ValueListGrid empty(list.data(), ends.data(), 3, false);
  EXPECT_EQ(empty.empty_parameter(), 2);
  EXPECT_EQ(empty.point_count(), 0u);

  // Four parameters of 65536 values each: 2^64 points, saturated.
  const std::int32_t per = 65536;
  std::vector<double> big(4 * per, 1.0);
  const std::vector<std::int32_t> big_ends = {per, 2 * per, 3 * per, 4 * per};
  ValueListGrid huge(big.data(), big_ends.data(), 4, false);
  EXPECT_EQ(huge.point_count(), UINT64_MAX);
  ValueListGrid large(big.data(), big_ends.data(), 2, false);
  EXPECT_GT(large.point_count(), kLargeGridPoints);
}

TEST(ParmsGrid, ScreenOfOnePoint) {
  const CovParameterLayout vc = layout_of({term_request(kCovVc, {2})});
  const CovParameterLayout cs = layout_of({term_request(kCovCs, {3})});
  const CovParameterLayout un = layout_of({term_request(kCovUn, {1, 1})});
  const std::vector<double> lower_vc = {0.0, 0.0}, upper_vc = {1e300, 1e300};
  struct Case {
    const char* name;
    const CovParameterLayout* layout;
    std::vector<double> point;
    bool blup;
    GridPointStatus status;
    std::vector<double> after;  // checked for valid points
  };
  const Case cases[] = {
      {"VC zero becomes 100 SINGRES", &vc, {0.0, 2.0}, false, GridPointStatus::valid, {100 * kSingres, 2.0}},
      {"VC zero kept on the BLUP road", &vc, {0.0, 2.0}, true, GridPointStatus::valid, {0.0, 2.0}},
      {"negative CS covariance stays", &cs, {2.0, -0.5, 1.0}, false, GridPointStatus::valid, {2.0, -0.5, 1.0}},
      {"residual below SINGRES", &vc, {1.0, 0.5 * kSingres}, false, GridPointStatus::residual_too_small, {}},
      {"missing value", &vc, {missing_value(), 1.0}, false, GridPointStatus::missing_value, {}},
      {"UN block becomes its factor", &un, {4.0, 2.0, 5.0, 1.0}, false, GridPointStatus::valid, {2.0, 1.0, 2.0, 1.0}},
      {"UN block not positive definite", &un, {1.0, 2.0, 1.0, 1.0}, false, GridPointStatus::not_positive_definite, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GridScreenSettings s;
    s.singres = kSingres;
    s.blup = c.blup;
    std::vector<double> p = c.point;
    EXPECT_EQ(screen_grid_point(*c.layout, p.data(), s), c.status);
    if (c.status == GridPointStatus::valid) {
      for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], c.after[i], 1e-15) << i;
    }
  }

  struct BoundCase {
    const char* name;
    double value;
    GridPointStatus status;
    double after;
  };
  const BoundCase bounds[] = {
      {"5e-14 below the lower bound is raised", 1.0 - 5e-14, GridPointStatus::valid, 1.0 - 5e-14 + 1e-13},
      {"1e-12 below the lower bound is invalid", 1.0 - 1e-12, GridPointStatus::out_of_bounds, 0},
      {"5e-14 above the upper bound is lowered", 3.0 + 5e-14, GridPointStatus::valid, 3.0 + 5e-14 - 1e-13},
      {"1e-12 above the upper bound is invalid", 3.0 + 1e-12, GridPointStatus::out_of_bounds, 0},
  };
  const std::vector<double> lower = {1.0, 0.0}, upper = {3.0, 1e300};
  for (const BoundCase& b : bounds) {
    SCOPED_TRACE(b.name);
    GridScreenSettings s;
    s.lower = lower.data();
    s.upper = upper.data();
    std::vector<double> p = {b.value, 1.0};
    EXPECT_EQ(screen_grid_point(vc, p.data(), s), b.status);
    if (b.status == GridPointStatus::valid) { EXPECT_DOUBLE_EQ(p[0], b.after); }
  }
}

TEST(ParmsGrid, SearchKeepsTheFirstOfEqualObjectivesAndSkipsInvalidPoints) {
  const CovParameterLayout vc = layout_of({term_request(kCovVc, {2})});
  const std::vector<double> list = {0.0, 1.0, 2.0, kSingres / 2, 1.0};
  const std::vector<std::int32_t> ends = {3, 5};
  ValueListGrid grid(list.data(), ends.data(), 2, false);
  auto read = [&grid](double* p) {
    if (!grid.current(p)) return false;
    grid.advance();
    return true;
  };
  std::vector<std::vector<double>> evaluated;
  // Objective by the first parameter: 0 (floored) -> 5, 1 -> 3, 2 -> 3.
  auto evaluate = [&](const double* p) {
    evaluated.push_back({p[0], p[1]});
    return p[0] < 0.5 ? 5.0 : 3.0;
  };
  std::vector<double> objectives;
  auto write = [&](const GridRow& row) { objectives.push_back(row.objective); };
  GridScreenSettings s;
  s.singres = kSingres;
  const GridSearchResult r = run_grid_search(vc, 2, read, s, evaluate, write);

  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.points, 6u);
  EXPECT_EQ(r.best_index, 3u);  // (1, 1): the first point with objective 3
  EXPECT_EQ(r.best_objective, 3.0);
  EXPECT_EQ(r.best_point, (std::vector<double>{1.0, 1.0}));
  ASSERT_EQ(objectives.size(), 6u);
  for (int k : {0, 2, 4}) EXPECT_TRUE(is_missing(objectives[k])) << k;  // residual below SINGRES
  EXPECT_EQ(evaluated.size(), 3u);
  EXPECT_EQ(evaluated[0], (std::vector<double>{100 * kSingres, 1.0}));
  EXPECT_EQ(list[0], 0.0);  // the floor went into the scratch point, not the list

  ValueListGrid none(list.data(), ends.data(), 2, false);
  auto read_none = [&none](double* p) {
    if (!none.current(p)) return false;
    none.advance();
    p[1] = 0.0;  // every residual invalid
    return true;
  };
  EXPECT_FALSE(run_grid_search(vc, 2, read_none, s, evaluate, {}).found);
}

TEST(ParmsData, FirstPassCountsPointsAndShortEnds) {
  const double m = missing_value();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> records;
    std::int32_t count;
    bool single;
    std::uint64_t points, with_missing;
    std::int32_t message;
    std::int64_t missing_records, read_records;
  };
  const Case cases[] = {
      {"Est, U=3, four records", {{1}, {2}, {3}, {4}}, 3, true, 1, 0, 96, 2, 1},
      {"Estimate, U=2, three records", {{1}, {2}, {3}}, 2, true, 1, 0, 95, 1, 1},
      {"Estimate, U=2, two points, one missing", {{1}, {m}, {3}, {4}}, 2, true, 2, 1, 0, 0, 0},
      {"CovP form, one point per record", {{1, 2}, {3, m}, {5, 6}}, 2, false, 3, 1, 0, 0, 0},
      {"empty data set", {}, 2, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParmsDataCount n = count_parmsdata_points(c.records, c.count, c.single);
    EXPECT_EQ(n.points, c.points);
    EXPECT_EQ(n.points_with_missing, c.with_missing);
    EXPECT_EQ(n.message, c.message);
    if (c.message != 0) {
      EXPECT_EQ(n.records_missing, c.missing_records);
      EXPECT_EQ(n.records_in_last, c.read_records);
    }
  }
}

// One-way model y ~ x + (1 | g): the test's G-inverse step loads Henderson's equations for the
// profiled ratio in the state's parameters; solve and objective are the module's own.
struct OnewayFit {
  Dense x, z;
  std::vector<double> y, rhs, solution;
  HostExtension* ext = nullptr;
  qor::abi::MatrixContext* ctx = nullptr;
};
OnewayFit* g_oneway = nullptr;

int load_equations_for_ratio(const FitContext& fit, int) {
  OnewayFit& f = *g_oneway;
  const double ratio = fit.work.covparm_work[0];
  Dense g(f.z.cols, f.z.cols);
  for (int j = 0; j < f.z.cols; ++j) g(j, j) = ratio;
  const HendersonSystem h = henderson_system(f.x, f.z, g, f.y);
  qor::abi::MatrixObject* c = nullptr;
  EXPECT_EQ(f.ctx->factory->mx_create_sparse(f.ctx, &c, h.c.rows), 0);
  c->fixed_columns = f.x.cols;
  for (int i = 0; i < h.c.rows; ++i)
    for (int j = i; j < h.c.cols; ++j)
      if (h.c(i, j) != 0.0 || i == j) { EXPECT_EQ(c->methods->mx_add_element(c, i, j, h.c(i, j), 1), 0); }
  EXPECT_EQ(c->methods->mx_finish(c, missing_value()), 0);
  f.rhs = h.rhs;
  fit.work.mme_matrix = c;
  fit.work.rhs = f.rhs.data();
  fit.results.fit_sums.y_rinv_y = h.y_y;
  fit.results.fit_sums.logdet_g = f.z.cols * std::log(ratio);
  fit.work.rank_g = f.z.cols;
  return 0;
}
int no_update(const FitContext&) { return 0; }

std::vector<double> g_rows;  // objectives of the ParmSearch rows written
int g_table_ends = 0;
void record_row(const FitContext&, const double*, std::int32_t, double objective) { g_rows.push_back(objective); }
void record_end(const FitContext&) { ++g_table_ends; }

TEST(ParmsGrid, SearchOnTheStateFindsThePeersSmallestCriterion) {
  OnewayFit fit;
  const auto rows = read_csv(likelihood_data("oneway.csv"));
  fit.x = design_columns(rows, {"1", "v1"});
  fit.z = design_columns(rows, {"c0"});
  for (const auto& r : rows) fit.y.push_back(r[2]);
  fit.ext = qor_matrix_extension_create();
  ASSERT_EQ(qor::abi::matrix_create_context(fit.ext, &fit.ctx), 0);
  g_oneway = &fit;
  LikelihoodRoutines routines = likelihood_routines();
  routines.form_invert_g_blocks = load_equations_for_ratio;
  routines.update_equations_g_inverse = no_update;
  set_likelihood_routines(&routines);

  // Points (theta^2 s, s) at lme4's theta = 0.5, 1, 2.25, 0.05: criteria 64.02, 58.81, 54.59, 68.30.
  const double s = 1.3;
  const std::vector<double> values = {0.25 * s, s, 1.0 * s, s, 5.0625 * s, s, 0.0025 * s, s};
  const std::vector<std::int32_t> ends = {1, 2};
  const CovParameterLayout layout = layout_of({term_request(kCovVc, {5})});
  fit.solution.assign(fit.x.cols + fit.z.cols, 0.0);
  std::vector<double> params(2, 0.0);
  ParameterBlock block{};
  std::vector<double> free_values(2, 0.0);
  block.free_values = free_values.data();

  double best = 0.0;
  std::vector<double> best_params;
  g_rows.clear();
  g_table_ends = 0;
  const GridNeighbours neighbours{record_row, record_end};
  for (int k = 0; k < 4; ++k) {
    ParmsStatement parms{};
    parms.single_group = 1;
    parms.values = values.data() + 2 * k;
    parms.value_count = 2;
    parms.parameter_count = 2;
    auto state = std::make_unique<ProcState>();
    std::memset(state.get(), 0, sizeof(ProcState));
    state->options.singres = kSingres;
    state->options.zero_tolerance = 1e-13;
    state->work.residual_scale = 1;
    state->work.covparm_work = params.data();
    state->work.param_count = 2;
    state->work.residual_param_index = 1;
    state->results.obs_used = fit.x.rows;
    state->work.rank_r = fit.x.rows;
    state->results.rank_x = fit.x.cols;
    state->work.pq = fit.x.cols + fit.z.cols;
    state->results.solution = fit.solution.data();
    state->options.parms = &parms;
    state->work.parameter_block = &block;
    params = {1.0, 1.0};
    load_equations_for_ratio(state->fit_context(), 0);  // the equations assembled when the fit starts
    state->options.noprint = k == 3 ? 1 : 0;  // NOPRINT: no table at all
    ASSERT_EQ(search_parms_grid(state->fit_context(), layout, false, neighbours), 0);
    if (k == 2) {
      best = state->results.fit_sums.minus2_loglik;
      best_params = params;
      EXPECT_DOUBLE_EQ(state->results.residual_variance, s);
    }
  }
  EXPECT_NEAR(best, 54.587984725645356, 1e-9 * 54.59);
  ASSERT_EQ(g_rows.size(), 3u);
  EXPECT_EQ(g_table_ends, 3);
  EXPECT_NEAR(g_rows[0], 64.023284164448413, 1e-9 * 64.02);
  EXPECT_NEAR(g_rows[1], 58.810206592260293, 1e-9 * 58.81);
  // Left profiled for the optimizer: the ratio, and the residual parameter of the point.
  EXPECT_NEAR(best_params[0], 2.25 * 2.25, 1e-12);
  EXPECT_DOUBLE_EQ(best_params[1], s);

  set_likelihood_routines(nullptr);
  EXPECT_EQ(fit.ctx->factory->mx_release(fit.ctx, &fit.ctx), 0);
  fit.ext->release(fit.ext);
  g_oneway = nullptr;
}

}  // namespace
