// The structure checks of a trial point: codes per structure, exact boundaries, held values
// and groups screened on their own values.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "estimate/trial_point_screen.h"

namespace {

// Screens trial points against the rules of their covariance structure and checks both the code
// and the index of the offending parameter. This helper builds a one-term request for each table
// row; the test lays it out without a REPEATED structure, so the residual comes last in the
// values, and passes values and held flags to the screen.
CovTermRequest term(std::int32_t type, std::vector<std::int32_t> columns, int groups) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = type == kCovUn || type == kCovChol ? kUnlimitedBand : 1;
  r.effect_columns = std::move(columns);
  r.effect_names.assign(r.effect_columns.size(), "e");
  r.group_count = groups;
  return r;
}

TEST(TrialPointScreen, CodesPerStructure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limit for UN and CHOL diagonals is inclusive: a diagonal equal to it is accepted, while
  // 0.001, just below, is refused.
  const double floor = 0.0010536712127723511;
  // CS needs a covariance strictly above -v/t: with v = 2 and t = 4, -0.5 is refused and
  // -0.4999999 passes. UN values are packed by rows, so for order 3 the diagonals are parameters
  // 0, 2 and 5.
  const struct {
    std::string name;
    CovTermRequest term;
    std::vector<double> values;  // the term's parameters, then the residual
    // A nonzero flag marks a held value; a held zero variance is accepted. An empty list is passed
    // as a null pointer.
    std::vector<std::uint8_t> held;
    ScreenCode code;
    // Index in the whole vector, not within the group: cs_second_group fails at 3, the second
    // group's covariance. It is -1 when the point is accepted.
    std::int32_t parameter;
  } rows[] = {
      {"vc_positive", term(kCovVc, {1, 1}, 1), {0.1, 2.0, 1.0}, {}, ScreenCode::accepted, -1},
      {"vc_zero", term(kCovVc, {1, 1}, 1), {0.1, 0.0, 1.0}, {}, ScreenCode::outside, 1},
      {"vc_zero_held", term(kCovVc, {1, 1}, 1), {0.1, 0.0, 1.0}, {0, 1, 0}, ScreenCode::accepted, -1},
      {"vc_nan", term(kCovVc, {1}, 1), {nan, 1.0}, {}, ScreenCode::accepted, -1},
      {"cs_at_minus_v_over_t", term(kCovCs, {4}, 1), {2.0, -0.5, 1.0}, {},
       ScreenCode::not_positive_definite, 1},
      {"cs_just_above", term(kCovCs, {4}, 1), {2.0, -0.4999999, 1.0}, {}, ScreenCode::accepted, -1},
      {"cs_variance_held", term(kCovCs, {4}, 1), {2.0, -0.9, 1.0}, {1, 0, 0}, ScreenCode::accepted, -1},
      {"cs_second_group", term(kCovCs, {2}, 2), {1.0, 0.2, 1.0, -0.6, 1.0}, {},
       ScreenCode::not_positive_definite, 3},
      {"cs_first_group_held", term(kCovCs, {2}, 2), {1.0, -0.6, 1.0, 0.2, 1.0}, {0, 1, 0, 0, 0},
       ScreenCode::accepted, -1},
      {"un_diagonal_at_floor", term(kCovUn, {3}, 1), {floor, 5.0, floor, -5.0, 0.0, floor, 1.0},
       {}, ScreenCode::accepted, -1},
      {"un_last_diagonal_below", term(kCovUn, {3}, 1), {1.0, 5.0, 1.0, -5.0, 0.0, 0.001, 1.0}, {},
       ScreenCode::not_positive_definite, 5},
      {"un_off_diagonal_free", term(kCovUn, {2}, 1), {1.0, -1e9, 1.0, 1.0}, {}, ScreenCode::accepted, -1},
      {"chol_second_group_diagonal", term(kCovChol, {2}, 2), {1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0}, {},
       ScreenCode::not_positive_definite, 5},
      {"chol_held_diagonal", term(kCovChol, {2}, 1), {1.0, 0.0, 0.0, 1.0}, {0, 0, 1, 0},
       ScreenCode::accepted, -1},
      {"ar1_unchecked", term(kCovAr, {3}, 1), {-1.0, 5.0, 1.0}, {}, ScreenCode::accepted, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({r.term}, nullptr, false, false, &layout), LayoutStatus::ok);
    // The screen receives a bare pointer, so the row must supply a value for each parameter of the
    // layout.
    ASSERT_EQ(static_cast<size_t>(layout.total), r.values.size());
    const ScreenResult result =
        screen_trial_point(layout, r.values.data(), r.held.empty() ? nullptr : r.held.data());
    EXPECT_EQ(result.code, r.code);
    EXPECT_EQ(result.parameter, r.parameter);
  }
}

}  // namespace
