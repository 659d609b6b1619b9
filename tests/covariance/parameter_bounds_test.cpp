// Bounds of the covariance parameters per structure, NOBOUND, REPEATED structures and the
// residual, and the LOWERB=/UPPERB= lists with their range rules and crossing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "estimate/parameter_bounds.h"
#include "qor/abi/missing_value.h"

namespace {

constexpr double kS = 1.110223024625157e-12;  // default SINGRES
constexpr double kMax = DBL_MAX;
constexpr double kRho = 0.999999;
constexpr double kUnFloor = 0.0010536712127723511;

struct Bound {
  double lo, hi;
  bool operator==(const Bound&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Bound& b) {
  return os << "[" << b.lo << ", " << b.hi << "]";
}

CovTermRequest term(std::int32_t type, std::vector<std::int32_t> columns, int groups = 1) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = type == kCovUn || type == kCovChol ? kUnlimitedBand : 1;
  r.effect_columns = std::move(columns);
  r.effect_names.assign(r.effect_columns.size(), "e");
  r.group_count = groups;
  return r;
}

RepeatedRequest repeated(std::int32_t type, int order, int groups = 1) {
  RepeatedRequest r;
  r.cov_type = type;
  r.band = type == kCovUn || type == kCovChol ? kUnlimitedBand : 1;
  r.block_order = order;
  r.effect_name = "Time";
  r.group_count = groups;
  return r;
}

struct BoundCase {
  std::string name;
  std::vector<CovTermRequest> terms;
  bool has_repeated;
  RepeatedRequest rep;
  bool noprofile;
  bool nobound;
  std::vector<Bound> expected;
};

std::vector<Bound> run(const std::vector<CovTermRequest>& terms, const RepeatedRequest* rep,
                       bool noprofile, BoundSettings& settings, BoundsResult* result) {
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters(terms, rep, noprofile, false, &layout), LayoutStatus::ok);
  std::vector<double> lower(layout.total, -1.0), upper(layout.total, -1.0);
  *result = set_parameter_bounds(layout, settings, lower, upper);
  std::vector<Bound> out;
  for (int i = 0; i < layout.total; ++i) out.push_back({lower[i], upper[i]});
  return out;
}

TEST(ParameterBounds, DefaultsPerStructure) {
  const Bound var{kS, kMax}, free{-kMax, kMax}, rho{-kRho, kRho}, un_diag{kUnFloor, kMax};
  const Bound cs_var{1.053671212772351e-8, kMax};
  // A REPEATED factor diagonal is only non-negative until the starting values floor it.
  const Bound rep_var{1e4 * kS, kMax}, rep_diag{0.0, kMax};
  const BoundCase cases[] = {
      {"vc", {term(kCovVc, {1, 2})}, false, {}, false, false, {var, var, var}},
      {"cs", {term(kCovCs, {3})}, false, {}, false, false, {cs_var, free, var}},
      {"cs_nobound", {term(kCovCs, {3})}, false, {}, false, true, {free, free, var}},
      {"un_t3", {term(kCovUn, {3})}, false, {}, false, false,
       {un_diag, free, un_diag, free, free, un_diag, var}},
      {"chol_two_groups", {term(kCovChol, {2}, 2)}, false, {}, false, false,
       {un_diag, free, un_diag, un_diag, free, un_diag, var}},
      {"ar1", {term(kCovAr, {4})}, false, {}, false, false, {var, rho, var}},
      {"toep1", {term(kCovToep, {4})}, false, {}, false, false, {var, var}},
      {"csh_t1", {term(kCovCsh, {1})}, false, {}, false, false, {var, rho, var}},
      {"csh_t4", {term(kCovCsh, {4})}, false, {}, false, false,
       {var, var, var, var, {-1.0 / 3.0 + 1e-6, kRho}, var}},
      {"uch_t2", {term(kCovUch, {2})}, false, {}, false, false, {var, var, {-1.0 + 1e-6, kRho}, var}},
      {"uc_t3", {term(kCovUc, {3})}, false, {}, false, false, {var, {-0.5 + 1e-6, kRho}, var}},
      {"ar1_groups_nobound", {term(kCovAr, {2}, 2)}, false, {}, false, true, {free, free, free, free, var}},
      {"repeated_ar1_profiled", {}, true, repeated(kCovAr, 4), false, false, {rho, var}},
      {"repeated_ar1_noprofile", {}, true, repeated(kCovAr, 4, 2), true, false,
       {rep_var, rho, rep_var, rho}},
      {"repeated_vc_noprofile", {}, true, repeated(kCovVc, 3), true, false, {rep_var}},
      {"repeated_vc_profiled", {}, true, repeated(kCovVc, 3), false, false, {var}},
      {"repeated_un_t2", {}, true, repeated(kCovUn, 2), true, false, {rep_diag, free, rep_diag}},
      {"random_nobound_repeated_kept", {term(kCovCs, {2})}, true, repeated(kCovAr, 3), false, true,
       {free, free, rho, var}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoundSettings settings;
    settings.nobound = c.nobound;
    BoundsResult result;
    EXPECT_EQ(run(c.terms, c.has_repeated ? &c.rep : nullptr, c.noprofile, settings, &result),
              c.expected);
    EXPECT_EQ(result.code, BoundsCode::ok);
  }
}

TEST(ParameterBounds, LowerAndUpperListsAreBroughtIntoRange) {
  const double m = missing_value();
  const struct {
    std::string name;
    std::vector<CovTermRequest> terms;
    bool has_repeated;
    RepeatedRequest rep;
    std::vector<double> lowerb, upperb;
    std::vector<double> lowerb_after, upperb_after;  // the lists, changed in place
    std::vector<Bound> expected;
  } rows[] = {
      {"vc_zero_lower", {term(kCovVc, {1})}, false, {}, {0.0}, {}, {100 * kS}, {},
       {{100 * kS, kMax}, {kS, kMax}}},
      {"ar1_upper_correlation_capped", {term(kCovAr, {3})}, false, {}, {}, {m, 1.0, 50.0},
       {}, {m, kRho, 50.0}, {{kS, kMax}, {-kRho, kRho}, {kS, 50.0}}},
      {"ar1_lower_correlation_raised", {term(kCovAr, {3})}, false, {}, {0.0, -2.0}, {},
       {100 * kS, -kRho}, {}, {{100 * kS, kMax}, {-kRho, kRho}, {kS, kMax}}},
      {"missing_keeps_default", {term(kCovCs, {2})}, false, {}, {m, -3.0}, {},
       {m, -3.0}, {}, {{1.053671212772351e-8, kMax}, {-3.0, kMax}, {kS, kMax}}},
      {"short_list", {term(kCovVc, {1, 1, 1})}, false, {}, {0.5}, {}, {0.5}, {},
       {{0.5, kMax}, {kS, kMax}, {kS, kMax}, {kS, kMax}}},
      {"un_diagonals_only", {term(kCovUn, {2})}, false, {}, {0.0, -1.0, 0.0}, {},
       {kUnFloor, -1.0, kUnFloor}, {}, {{kUnFloor, kMax}, {-1.0, kMax}, {kUnFloor, kMax}, {kS, kMax}}},
      {"csh_variances_and_correlation", {term(kCovCsh, {2})}, false, {}, {0.0, 0.0, -5.0}, {},
       {100 * kS, 100 * kS, -kRho}, {}, {{100 * kS, kMax}, {100 * kS, kMax}, {-kRho, kRho}, {kS, kMax}}},
      {"toep_unchanged", {term(kCovToep, {2})}, false, {}, {0.0}, {}, {0.0}, {},
       {{0.0, kMax}, {kS, kMax}}},
      {"repeated_vc_floor", {term(kCovVc, {1})}, true, repeated(kCovVc, 2, 2), {0.0, 0.0, 0.0}, {},
       {100 * kS, 1e5 * kS, 1e5 * kS}, {}, {{100 * kS, kMax}, {1e5 * kS, kMax}, {1e5 * kS, kMax}}},
      {"repeated_ar1", {}, true, repeated(kCovAr, 3), {0.0, -3.0}, {m, 3.0},
       {1e5 * kS, -kRho}, {m, kRho}, {{1e5 * kS, kMax}, {-kRho, kRho}}},
      {"repeated_un_diagonal", {}, true, repeated(kCovUn, 2), {-1.0, -1.0, -1.0}, {}, {0.0, -1.0, 0.0}, {},
       {{0.0, kMax}, {-1.0, kMax}, {0.0, kMax}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<double> lowerb = r.lowerb, upperb = r.upperb;
    BoundSettings settings;
    settings.lowerb = lowerb;
    settings.upperb = upperb;
    BoundsResult result;
    // LOWERB= and UPPERB= force NOPROFILE.
    const std::vector<Bound> got = run(r.terms, r.has_repeated ? &r.rep : nullptr, true, settings, &result);
    EXPECT_EQ(result.code, BoundsCode::ok);
    EXPECT_EQ(got, r.expected);
    ASSERT_EQ(lowerb.size(), r.lowerb_after.size());
    for (size_t i = 0; i < lowerb.size(); ++i)
      EXPECT_TRUE(is_missing(r.lowerb_after[i]) ? is_missing(lowerb[i]) : lowerb[i] == r.lowerb_after[i]) << i;
    ASSERT_EQ(upperb.size(), r.upperb_after.size());
    for (size_t i = 0; i < upperb.size(); ++i)
      EXPECT_TRUE(is_missing(r.upperb_after[i]) ? is_missing(upperb[i]) : upperb[i] == r.upperb_after[i]) << i;

    // Bringing the lists into range again changes nothing.
    std::vector<double> again_lower = lowerb, again_upper = upperb;
    settings.lowerb = again_lower;
    settings.upperb = again_upper;
    EXPECT_EQ(run(r.terms, r.has_repeated ? &r.rep : nullptr, true, settings, &result), r.expected);
  }
}

TEST(ParameterBounds, CrossedListsAreReported) {
  std::vector<double> lowerb = {1.0, 5.0}, upperb = {2.0, 2.0};
  BoundSettings settings;
  settings.lowerb = lowerb;
  settings.upperb = upperb;
  BoundsResult result;
  run({term(kCovVc, {1, 1})}, nullptr, true, settings, &result);
  EXPECT_EQ(result.code, BoundsCode::crossed);
  EXPECT_EQ(result.parameter, 1);
}

TEST(ParameterBounds, SingresSetsTheVarianceFloors) {
  BoundSettings settings;
  settings.singres = 1e-6;
  BoundsResult result;
  const RepeatedRequest rep = repeated(kCovVc, 2);
  EXPECT_EQ(run({term(kCovVc, {1})}, &rep, true, settings, &result),
            (std::vector<Bound>{{1e-6, kMax}, {1e4 * 1e-6, kMax}}));
  settings.singres = missing_value();
  EXPECT_EQ(run({term(kCovVc, {1})}, nullptr, false, settings, &result),
            (std::vector<Bound>{{kS, kMax}, {kS, kMax}}));
}

}  // namespace

namespace {

// REPEATED variances are in the response's units: their floors follow its variance; RANDOM
// ones, relative to the residual, do not. A REPEATED factor diagonal takes no floor from it.
TEST(ParameterBounds, RepeatedFloorsFollowTheResponseVariance) {
  for (double variance : {1e-16, 1.0, 1e16}) {
    SCOPED_TRACE(variance);
    BoundSettings settings;
    settings.response_variance = variance;
    BoundsResult result;
    const RepeatedRequest un = repeated(kCovUn, 2);
    EXPECT_EQ(run({term(kCovUn, {2})}, &un, true, settings, &result),
              (std::vector<Bound>{{kUnFloor, kMax}, {-kMax, kMax}, {kUnFloor, kMax},
                                  {0.0, kMax}, {-kMax, kMax}, {0.0, kMax}}));
    const RepeatedRequest vc = repeated(kCovVc, 2);
    EXPECT_EQ(run({term(kCovVc, {1})}, &vc, true, settings, &result),
              (std::vector<Bound>{{kS, kMax}, {1e4 * kS * variance, kMax}}));
    std::vector<double> lowerb = {missing_value(), missing_value(), missing_value(), -1.0, -1.0, -1.0};
    settings.lowerb = lowerb;
    run({term(kCovUn, {2})}, &un, true, settings, &result);
    EXPECT_EQ(lowerb[3], 0.0);
    EXPECT_EQ(lowerb[5], 0.0);
  }
}

// The floor of a REPEATED UN or CHOL factor diagonal: 0.0010536712127723511 times the standard
// deviation of its own level in the starting R block (the square root of the sum of its row's
// squares), whatever the other levels' scales; bounds above it stay, an upper bound below it is
// raised to it; the RANDOM parameters before it are left alone.
TEST(ParameterBounds, RepeatedFactorDiagonalsAreFlooredOnTheirOwnLevelsScale) {
  const RepeatedRequest un3 = repeated(kCovUn, 3);
  const RepeatedRequest chol2_groups = repeated(kCovChol, 2, 2);
  const struct {
    std::string name;
    std::vector<CovTermRequest> terms;
    const RepeatedRequest* rep;
    std::vector<double> start;
    std::vector<Bound> before;  // the bounds as set_parameter_bounds left them, or changed
    std::vector<Bound> expected;
  } rows[] = {
      // Levels of standard deviations 1e-3, 5 and 1e4 (their rows (3, 4), (0, 6e3, 8e3)).
      {"levels_far_apart", {}, &un3, {1e-3, 3.0, 4.0, 0.0, 6e3, 8e3},
       {{0, kMax}, {-kMax, kMax}, {0, kMax}, {-kMax, kMax}, {-kMax, kMax}, {0, kMax}},
       {{kUnFloor * 1e-3, kMax}, {-kMax, kMax}, {kUnFloor * 5.0, kMax}, {-kMax, kMax}, {-kMax, kMax},
        {kUnFloor * 1e4, kMax}}},
      // A conditional standard deviation far below the level's own (a correlation of 0.99999)
      // stays inside.
      {"nearly_collinear", {}, &un3, {2.0, 2.0 * 0.99999, 2.0 * std::sqrt(1 - 0.99999 * 0.99999), 0.0, 0.0, 1.0},
       {{0, kMax}, {-kMax, kMax}, {0, kMax}, {-kMax, kMax}, {-kMax, kMax}, {0, kMax}},
       {{kUnFloor * 2.0, kMax}, {-kMax, kMax}, {kUnFloor * 2.0, kMax}, {-kMax, kMax}, {-kMax, kMax},
        {kUnFloor, kMax}}},
      // LOWERB= above the floor stays; UPPERB= below it is raised to it.
      {"list_bounds", {}, &un3, {1.0, 0.0, 1.0, 0.0, 0.0, 1.0},
       {{0.5, kMax}, {-kMax, kMax}, {0, 1e-6}, {-kMax, kMax}, {-kMax, kMax}, {0, kMax}},
       {{0.5, kMax}, {-kMax, kMax}, {kUnFloor, kUnFloor}, {-kMax, kMax}, {-kMax, kMax}, {kUnFloor, kMax}}},
      // Two groups, each on its own rows; a RANDOM UN term before them keeps its bounds.
      {"groups_after_random", {term(kCovUn, {2})}, &chol2_groups, {9.0, 9.0, 9.0, 3.0, 0.0, 4.0, 30.0, 40.0, 1.0},
       {{kUnFloor, kMax}, {-kMax, kMax}, {kUnFloor, kMax}, {0, kMax}, {-kMax, kMax}, {0, kMax}, {0, kMax},
        {-kMax, kMax}, {0, kMax}},
       {{kUnFloor, kMax}, {-kMax, kMax}, {kUnFloor, kMax}, {kUnFloor * 3.0, kMax}, {-kMax, kMax},
        {kUnFloor * 4.0, kMax}, {kUnFloor * 30.0, kMax}, {-kMax, kMax}, {kUnFloor * std::sqrt(1601.0), kMax}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters(r.terms, r.rep, true, false, &layout), LayoutStatus::ok);
    ASSERT_EQ(static_cast<std::size_t>(layout.total), r.start.size());
    std::vector<double> lower, upper;
    for (const Bound& b : r.before) {
      lower.push_back(b.lo);
      upper.push_back(b.hi);
    }
    floor_repeated_factor_diagonals(layout, r.start.data(), lower, upper);
    std::vector<Bound> got;
    for (std::size_t i = 0; i < lower.size(); ++i) got.push_back({lower[i], upper[i]});
    ASSERT_EQ(got.size(), r.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].lo, r.expected[i].lo, 1e-15 * std::fabs(r.expected[i].lo)) << i;
      EXPECT_NEAR(got[i].hi, r.expected[i].hi, 1e-15 * std::fabs(r.expected[i].hi)) << i;
    }
  }
  // A structure other than UN and CHOL is left alone.
  const RepeatedRequest ar1 = repeated(kCovAr, 3);
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({}, &ar1, true, false, &layout), LayoutStatus::ok);
  std::vector<double> lower(layout.total, 0.0), upper(layout.total, 1.0), start(layout.total, 5.0);
  floor_repeated_factor_diagonals(layout, start.data(), lower, upper);
  EXPECT_EQ(lower, std::vector<double>(layout.total, 0.0));
  EXPECT_EQ(upper, std::vector<double>(layout.total, 1.0));
}

}  // namespace

namespace {

// The links of a layout's parameters: per parameter its partner (-1 none) and weight.
struct Links {
  std::vector<std::int32_t> partners;
  std::vector<double> weights;
};

Links links_of(const std::vector<CovTermRequest>& terms, bool nobound, std::vector<double> lowerb = {},
               std::vector<double> upperb = {}) {
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters(terms, nullptr, false, false, &layout), LayoutStatus::ok);
  std::vector<double> lower(layout.total), upper(layout.total);
  Links out{std::vector<std::int32_t>(layout.total, 7), std::vector<double>(layout.total, 7.0)};
  BoundSettings settings;
  settings.nobound = nobound;
  settings.lowerb = lowerb;
  settings.upperb = upperb;
  settings.link_partners = out.partners;
  settings.link_weights = out.weights;
  set_parameter_bounds(layout, settings, lower, upper);
  return out;
}

}  // namespace

// A CS covariance of a block of t >= 2 columns is linked to its variance with the weight that
// puts the block's common correlation, CS / (Variance + CS), at the floor of UC's and CSH's
// (-1/(t-1) + 1e-6) where CS + weight x Variance = 0; every other parameter is not linked. No
// link under NOBOUND, for a block of one column (whose two parameters only their sum
// identifies), or where LOWERB= or UPPERB= bounds the covariance itself.
TEST(ParameterBounds, CsCovarianceIsLinkedToItsVariance) {
  for (int t : {2, 3, 10}) {
    SCOPED_TRACE(t);
    const double weight = cs_link_weight(t);
    EXPECT_NEAR(-weight / (1.0 - weight), -1.0 / (t - 1) + 1e-6, 1e-15);
    EXPECT_LT(weight, 1.0 / t);
  }
  const double m = missing_value();
  const double w2 = cs_link_weight(2), w3 = cs_link_weight(3);
  const struct {
    std::string name;
    std::vector<CovTermRequest> terms;
    bool nobound;
    std::vector<double> lowerb, upperb;
    std::vector<std::int32_t> partners;
    std::vector<double> weights;
  } cases[] = {
      {"cs_t2", {term(kCovCs, {2})}, false, {}, {}, {-1, 0, -1}, {0, w2, 0}},
      {"vc_then_cs_t3_two_groups", {term(kCovVc, {1}), term(kCovCs, {3}, 2)}, false, {}, {},
       {-1, -1, 1, -1, 3, -1}, {0, 0, w3, 0, w3, 0}},
      {"cs_t1", {term(kCovCs, {1})}, false, {}, {}, {-1, -1, -1}, {0, 0, 0}},
      {"cs_nobound", {term(kCovCs, {2})}, true, {}, {}, {-1, -1, -1}, {0, 0, 0}},
      {"cs_lowerb_on_covariance", {term(kCovCs, {2})}, false, {m, -1.0}, {}, {-1, -1, -1}, {0, 0, 0}},
      {"cs_upperb_on_covariance", {term(kCovCs, {2})}, false, {}, {m, 5.0}, {-1, -1, -1}, {0, 0, 0}},
      {"cs_lowerb_on_variance_only", {term(kCovCs, {2})}, false, {0.5, m}, {}, {-1, 0, -1}, {0, w2, 0}},
      {"uc_and_csh_unlinked", {term(kCovUc, {2}), term(kCovCsh, {2})}, false, {}, {},
       {-1, -1, -1, -1, -1, -1}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Links links = links_of(c.terms, c.nobound, c.lowerb, c.upperb);
    EXPECT_EQ(links.partners, c.partners);
    EXPECT_EQ(links.weights, c.weights);
  }
}
