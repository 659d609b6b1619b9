// Parameter counts, names and positions for each TYPE= with and without SUBJECT= and GROUP=,
// the REPEATED structures with and without NOPROFILE, the residual parameter and the
// random-column numbering.
#include <gtest/gtest.h>

#include <string>

#include "mme/cov_parameter_layout.h"

namespace {

using Names = std::vector<std::string>;

// Turns requests for covariance terms into a parameter layout and checks its names, counts and
// positions against hand-written values. This helper fills a request with one subject, one group
// and band 1 unless told otherwise, and the tests pass such requests to lay_out_cov_parameters,
// alone or with a REPEATED request. Random parameters come first, then the repeated ones, then a
// residual if the layout has one of its own.
CovTermRequest term(std::int32_t type, std::vector<std::int32_t> columns, Names effects,
                    int subjects = 1, int groups = 1, int band = 1) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = band;
  r.effect_columns = std::move(columns);
  r.effect_names = std::move(effects);
  r.subject_count = subjects;
  r.group_count = groups;
  return r;
}

struct TermCase {
  std::string name;
  CovTermRequest request;
  Names per_group;  // names of one group, in order
};

TEST(CovParameterLayout, NamesAndCountsOfEachRandomType) {
  const int kU = kUnlimitedBand;
  // Two effects of 2 and 3 columns form one block of order 5, so the names run by rows through its
  // 5 * 6 / 2 = 15 lower-triangle entries.
  const Names un5 = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)",
                     "UN(4,1)", "UN(4,2)", "UN(4,3)", "UN(4,4)", "UN(5,1)", "UN(5,2)",
                     "UN(5,3)", "UN(5,4)", "UN(5,5)"};
  // The first two cases share the same effects: VC gives each effect its own variance, while TOEP
  // with band 1 has a single variance for the whole block.
  const TermCase cases[] = {
      {"vc_three_effects", term(kCovVc, {2, 1, 3}, {"A", "B", "A*B"}), {"A", "B", "A*B"}},
      {"toep1_three_effects", term(kCovToep, {2, 1, 3}, {"A", "B", "A*B"}), {"Variance"}},
      {"cs", term(kCovCs, {3}, {"A"}), {"Variance", "CS"}},
      {"un_two_effects", term(kCovUn, {2, 3}, {"I", "X"}, 1, 1, kU), un5},
      {"chol_t2", term(kCovChol, {2}, {"A"}, 1, 1, kU), {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)"}},
      {"ar1", term(kCovAr, {4}, {"T"}), {"Variance", "AR(1)"}},
      {"csh_t2", term(kCovCsh, {1, 1}, {"I", "X"}), {"Var(1)", "Var(2)", "CSH"}},
      {"csh_t1", term(kCovCsh, {1}, {"I"}), {"Var(1)", "CSH"}},
      {"uc", term(kCovUc, {3}, {"A"}), {"Variance", "UC"}},
      {"uch_t3", term(kCovUch, {3}, {"A"}), {"Var(1)", "Var(2)", "Var(3)", "UC"}},
      {"toep_full_band", term(kCovToep, {3}, {"A"}, 1, 1, 3), {"Variance", "TOEP(2)", "TOEP(3)"}},
  };
  for (const TermCase& c : cases) {
    // Subjects multiply the columns but not the parameters, while groups multiply both.
    for (int subjects : {1, 7}) {
      for (int groups : {1, 3}) {
        SCOPED_TRACE(c.name + " subjects " + std::to_string(subjects) + " groups " +
                     std::to_string(groups));
        CovTermRequest request = c.request;
        request.subject_count = subjects;
        request.group_count = groups;
        CovParameterLayout layout;
        ASSERT_EQ(lay_out_cov_parameters({request}, nullptr, false, false, &layout),
                  LayoutStatus::ok);
        const CovTermLayout& t = layout.terms[0];
        // The expected block order is the sum of the effects' columns, since the effects of a term
        // share one block.
        std::int32_t order = 0;
        for (auto cols : c.request.effect_columns) order += cols;
        EXPECT_EQ(t.block_order, order);
        EXPECT_EQ(t.names, c.per_group);
        EXPECT_EQ(t.params_per_group, static_cast<std::int32_t>(c.per_group.size()));
        EXPECT_EQ(t.param_count, t.params_per_group * groups);
        EXPECT_EQ(t.columns_per_subject, order * groups);
        // For UN of order 5 with 3 groups and 7 subjects this is 105 columns, against 15 * 3 = 45
        // parameters. The cast makes the product 64-bit, as the field is.
        EXPECT_EQ(t.column_count, static_cast<std::int64_t>(order) * groups * subjects);
        Names all;
        // Names repeat unchanged for each group, so a name alone does not identify a parameter.
        for (int g = 0; g < groups; ++g) all.insert(all.end(), c.per_group.begin(), c.per_group.end());
        all.push_back("Residual");
        EXPECT_EQ(layout.names, all);
        EXPECT_EQ(layout.total, t.param_count + 1);
        EXPECT_EQ(layout.residual_index, layout.total - 1);
        // The profiled residual is part of total but has no derivative.
        EXPECT_EQ(layout.derivative_count, layout.total - 1);
      }
    }
  }
}

TEST(CovParameterLayout, TermsFollowEachOtherInStatementOrder) {
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({term(kCovCsh, {2}, {"A"}, 5, 3),
                                    term(kCovVc, {4, 1}, {"B", "C"}, 2, 1)},
                                   nullptr, false, false, &layout),
            LayoutStatus::ok);
  const CovTermLayout& a = layout.terms[0];
  const CovTermLayout& b = layout.terms[1];
  EXPECT_EQ(a.first_param, 0);
  // CSH on two columns has 2 variances and 1 correlation, times 3 groups.
  EXPECT_EQ(a.param_count, 9);
  EXPECT_EQ(b.first_param, 9);
  EXPECT_EQ(layout.random_count, 11);
  EXPECT_EQ(layout.total, 12);
  // Groups and parameters count from zero: first_param 0 + group 2 * 3 per group + 1 = 7.
  EXPECT_EQ(term_parameter(a, 2, 1), 7);  // Var(2) of the third group
  EXPECT_EQ(layout.names[7], "Var(2)");
  EXPECT_EQ(layout.names[9], "B");
  // Columns: p fixed, then term a subject by subject (6 per subject), then term b.
  EXPECT_EQ(a.first_random_column, 0);
  // Term a takes 5 subjects * 3 groups * 2 columns = 30. Term b adds 2 subjects * 5 columns, which
  // gives the total of 40 below.
  EXPECT_EQ(b.first_random_column, 30);
  EXPECT_EQ(layout.random_columns, 40);
  EXPECT_EQ(random_column(a, 4, 0, 0, 0), 4);
  EXPECT_EQ(random_column(a, 4, 2, 1, 1), 4 + 2 * 6 + 1 * 2 + 1);
  // Position 43 is the last column of all: 4 fixed and 40 random columns, counted from zero.
  EXPECT_EQ(random_column(b, 4, 1, 0, 4), 4 + 30 + 5 + 4);
}

struct RepeatedCase {
  std::string name;
  std::int32_t type;
  int band;
  int order;
  int groups;
  bool noprofile;
  Names names;      // every parameter of the layout after one RANDOM VC term "U"
  int residual_index;
  // True when the layout ends in a separate "Residual"; false when a REPEATED parameter takes that
  // role.
  bool residual_parameter;
};

TEST(CovParameterLayout, RepeatedStructures) {
  const int kU = kUnlimitedBand;
  // Without a separate residual, residual_index points at a variance of the last group: position 3
  // for AR(1) in two groups, the second "Variance", and for UN and CHOL the last diagonal entry.
  // When profiled, the REPEATED structure drops its own variance, so AR(1) keeps just the
  // correlation ahead of "Residual".
  const RepeatedCase cases[] = {
      {"vc", kCovVc, 1, 3, 1, false, {"U", "Residual"}, 1, true},
      {"vc_noprofile", kCovVc, 1, 3, 1, true, {"U", "Time"}, 1, false},
      {"vc_groups", kCovVc, 1, 3, 2, true, {"U", "Time", "Time"}, 2, false},
      {"ar1", kCovAr, 1, 4, 1, false, {"U", "AR(1)", "Residual"}, 2, true},
      {"ar1_noprofile", kCovAr, 1, 4, 1, true, {"U", "Variance", "AR(1)"}, 1, false},
      {"ar1_noprofile_groups", kCovAr, 1, 4, 2, true,
       {"U", "Variance", "AR(1)", "Variance", "AR(1)"}, 3, false},
      {"un", kCovUn, kU, 2, 1, true, {"U", "UN(1,1)", "UN(2,1)", "UN(2,2)"}, 3, false},
      {"chol_groups", kCovChol, kU, 2, 2, true,
       {"U", "CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)", "CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)"}, 6,
       false},
  };
  for (const RepeatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatedRequest rep;
    rep.cov_type = c.type;
    rep.band = c.band;
    rep.block_order = c.order;
    rep.effect_name = "Time";
    rep.group_count = c.groups;
    // Has no effect on the expected counts, as the subjects share their parameters.
    rep.subject_count = 10;
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({term(kCovVc, {1}, {"U"})}, &rep, c.noprofile, false, &layout),
              LayoutStatus::ok);
    EXPECT_EQ(layout.names, c.names);
    EXPECT_EQ(layout.total, static_cast<std::int32_t>(c.names.size()));
    // The single parameter of the RANDOM term "U" takes position 0.
    EXPECT_EQ(layout.repeated.first_param, 1);
    EXPECT_EQ(layout.random_count, 1);
    // This count includes "Residual" when there is one, so it can exceed the parameters of the
    // REPEATED structure itself.
    EXPECT_EQ(layout.repeated_count, layout.total - 1);
    EXPECT_EQ(layout.residual_index, c.residual_index);
    EXPECT_EQ(layout.has_residual_parameter, c.residual_parameter);
    EXPECT_EQ(layout.derivative_count, c.noprofile ? layout.total : layout.total - 1);
  }
}

TEST(CovParameterLayout, RepeatedVcWithoutOwnParameterIsNamedResidualVc) {
  RepeatedRequest rep;
  rep.block_order = 4;
  rep.effect_name = "Time";
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({}, &rep, false, false, &layout), LayoutStatus::ok);
  EXPECT_EQ(layout.repeated.params_per_group, 0);
  // The label is present although params_per_group is 0, so the length of names must not be used
  // as a parameter count.
  EXPECT_EQ(layout.repeated.names, Names{"Residual (VC)"});
  EXPECT_EQ(layout.total, 1);
  EXPECT_EQ(layout.residual_index, 0);
}

TEST(CovParameterLayout, ResidualWithoutRepeatedAlsoUnderNoprofile) {
  // One VC variance plus the residual gives 2 derivatives under NOPROFILE and 1 when profiled.
  // With fixed_only there are none in either mode, even though the residual parameter remains.
  const struct {
    bool noprofile;
    bool fixed_only;
    std::int32_t derivatives;
  } rows[] = {{false, false, 1}, {true, false, 2}, {true, true, 0}, {false, true, 0}};
  for (const auto& r : rows) {
    CovParameterLayout layout;
    std::vector<CovTermRequest> terms;
    if (!r.fixed_only) terms.push_back(term(kCovVc, {3}, {"A"}));
    ASSERT_EQ(lay_out_cov_parameters(terms, nullptr, r.noprofile, r.fixed_only, &layout),
              LayoutStatus::ok);
    EXPECT_TRUE(layout.has_residual_parameter);
    EXPECT_EQ(layout.names.back(), "Residual");
    EXPECT_EQ(layout.residual_index, layout.total - 1);
    EXPECT_EQ(layout.derivative_count, r.derivatives);
  }
}

TEST(CovParameterLayout, RefusedRequestsLeaveTheLayoutUntouched) {
  RepeatedRequest cs_repeated;
  cs_repeated.cov_type = kCovCs;
  RepeatedRequest empty_repeated;
  empty_repeated.block_order = 0;
  // failed is the zero-based index of the refused term, or -1 when the REPEATED request is at
  // fault. UN on 70000 columns would need 70000 * 70001 / 2 = 2450035000 parameters, more than a
  // signed 32-bit count can hold. TOEP with band 2 of 4 is refused, while the cases above accept
  // band 1 and the full band.
  const struct {
    std::string name;
    std::vector<CovTermRequest> terms;
    const RepeatedRequest* repeated;
    LayoutStatus status;
    int failed;
  } rows[] = {
      {"unknown_code", {term(kCovVc, {1}, {"A"}), term(5, {2}, {"B"})}, nullptr,
       LayoutStatus::unknown_type, 1},
      {"toep_band_2_of_4", {term(kCovToep, {4}, {"A"}, 1, 1, 2)}, nullptr,
       LayoutStatus::unsupported_band, 0},
      {"no_columns", {term(kCovCs, {0}, {"A"})}, nullptr, LayoutStatus::bad_count, 0},
      {"no_effects", {term(kCovVc, {}, {})}, nullptr, LayoutStatus::bad_count, 0},
      {"zero_subjects", {term(kCovVc, {1}, {"A"}, 0)}, nullptr, LayoutStatus::bad_count, 0},
      {"un_too_many_parameters", {term(kCovUn, {70000}, {"A"}, 1, 1, kUnlimitedBand)}, nullptr,
       LayoutStatus::bad_count, 0},
      {"cs_on_repeated", {}, &cs_repeated, LayoutStatus::not_on_repeated, -1},
      {"repeated_without_levels", {}, &empty_repeated, LayoutStatus::bad_count, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CovParameterLayout layout;
    // Marker values: 42 must survive the refusal, and -7 is neither a term index nor -1, so a call
    // that never sets failed is noticed.
    layout.total = 42;
    int failed = -7;
    EXPECT_EQ(lay_out_cov_parameters(r.terms, r.repeated, true, false, &layout, &failed), r.status);
    EXPECT_EQ(failed, r.failed);
    EXPECT_EQ(layout.total, 42);
  }
}

}  // namespace
