// FitStatistics and OverallANOVA against independent numbers: lm's summary and anova on a
// one-way layout, lme4's REML criterion, and the information criteria by their published
// formulas (Akaike; Hurvich & Tsai; Schwarz; Bozdogan; Hannan & Quinn).
#include <cmath>
#include <limits>

#include "design/design_description.h"
#include "report_fixture.h"

namespace report_test {
namespace {

// Inputs of one fit together with the d, N and n* worked out for it. Cases are initialized by
// position, so the order of the fields matters.
struct CriteriaCase {
  const char* name;
  int ic;                  // 2 PQ, 3 Q
  std::int64_t n;          // observations used
  int rank_x;
  int params;              // covariance parameters (none held or on a bound)
  int subjects;            // subject count
  int first_effect_levels; // levels of the first RANDOM effect; -1 without RANDOM
  double minus2_loglik;
  // Expected: d, N and n* as the formulas define them.
  double d, big_n, n_star;
};

// From n* = d + 2 on, the denominator n* - d - 1 is at least 1. Below that, n* is replaced by d +
// 2, which makes the denominator 1 and the penalty 2d(d + 2). With d = 4 and n* = 5 the penalty is
// 2 * 4 * 6 = 48, so a criterion of 50 gives 98.
double aicc_of(const CriteriaCase& c) {
  const double L = c.minus2_loglik;
  return c.n_star >= c.d + 2 ? L + 2 * c.d * c.n_star / (c.n_star - c.d - 1) : L + 2 * c.d * (c.d + 2);
}

// A model with one RANDOM effect (or none) fitted with the case's counts.
struct CriteriaModel {
  // The state points to random, and random points to effect, so the model must live until the
  // table has been written.
  ModelEffect effect{};
  DesignDescription random{};
  void fill(ReportHarness& h, const CriteriaCase& c) {
    ProcState& s = h.state_;
    s.options.ic = c.ic;
    s.results.obs_used = c.n;
    s.results.rank_x = c.rank_x;
    s.work.param_count = c.params;
    s.work.subjects = c.subjects;
    // This kind gives the table its six criteria rows alone; a fixed-effects model adds three
    // more.
    s.work.model_kind = ModelKind::kRandom;
    s.results.fit_sums.minus2_loglik = c.minus2_loglik;
    // Zero levels still installs an effect, unlike -1, which leaves the design pointer as the
    // harness set it. The two cases lead to different values of N.
    if (c.first_effect_levels >= 0) {
      effect.combination_count = c.first_effect_levels;
      random.effect_count = 1;
      random.effects = &effect;
      s.work.designs.random = &random;
    }
  }
};

TEST(FitStatisticsTable, InformationCriteriaFollowTheirFormulas) {
  const double reml = reference("un_reml");
  // With Q, d is the number of covariance parameters; with PQ the rank of X is added. N is the
  // subject count when it exceeds one, otherwise the levels of the first RANDOM effect, otherwise
  // n - p. n* is n - p throughout. The last case has d = 50000 + 2, so 2d(d + 2) = 5000600016.
  const CriteriaCase cases[] = {
      // lme4's fit of sleepstudy with (Days | Subject): 3 G parameters and the residual.
      {"subjects from SUBJECT=", 3, 180, 2, 4, 18, 18, reml, 4, 18, 178},
      {"one subject: levels of the first RANDOM effect", 3, 40, 3, 2, 1, 12, 100.5, 2, 12, 37},
      {"no RANDOM statement: n - p", 3, 40, 3, 2, 1, -1, 100.5, 2, 37, 37},
      {"PQ with n - p below d + 2 uses 2d(d + 2)", 2, 7, 2, 2, 1, 5, 50.0, 4, 5, 5},
      {"N = 1: no ln ln N", 3, 30, 2, 1, 1, 1, 20.0, 1, 1, 28},
      {"N = 0: BIC and CAIC not available", 3, 30, 2, 1, 1, 0, 20.0, 1, 0, 28},
      {"counts beyond 32 bits", 2, 3000000000LL, 2, 3, 1, -1, 1e6, 5, 2999999998.0, 2999999998.0},
      {"2d(d + 2) beyond 32 bits", 2, 10, 2, 50000, 1, -1, 10.0, 50002, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    CriteriaModel model;
    model.fill(h, c);
    ASSERT_EQ(h.run(write_fit_statistics_table), 0);
    const auto& t = h.table();
    // An assertion that stops the test, since the loop below indexes six rows.
    ASSERT_EQ(t.rows.size(), 6u);
    const double L = c.minus2_loglik;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In row order: -2 log likelihood, AIC, AICC, BIC, CAIC, HQIC. BIC and CAIC need ln N, so N =
    // 0 leaves them missing. HQIC needs ln ln N and falls back to L for N of 1 or less. For N = 1,
    // d = 1 and L = 20 the last three are 20, 21 and 20.
    const double expected[] = {
        L,
        L + 2 * c.d,
        aicc_of(c),
        c.big_n > 0 ? L + c.d * std::log(c.big_n) : nan,
        c.big_n > 0 ? L + c.d * (std::log(c.big_n) + 1) : nan,
        c.big_n > 1 ? L + 2 * c.d * std::log(std::log(c.big_n)) : L,
    };
    for (std::size_t r = 0; r < 6; ++r) {
      // NaN only marks a criterion that must be missing. It equals nothing, itself included, so
      // the cell is compared by its bits.
      if (std::isnan(expected[r])) {
        EXPECT_EQ(bits_of(t.rows[r][1]), kDotBits) << "row " << r;
      } else {
        // The tolerance is relative, as the criteria range from about 10 to beyond a million.
        EXPECT_NEAR(number_of(t.rows[r][1]), expected[r], 1e-9 * std::fabs(expected[r])) << "row " << r;
      }
    }
  }
}

TEST(FitStatisticsTable, RowsAreLabelledAndBoundToTheirTemplate) {
  ReportHarness h;
  CriteriaModel model;
  // fill() reads neither the name nor the expected d, N and n*, so those values have no effect
  // here.
  model.fill(h, {"", 3, 180, 2, 4, 18, 18, 1743.6, 4, 18, 178});
  ASSERT_EQ(h.run(write_fit_statistics_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(t.name, "FitStatistics");
  EXPECT_EQ(t.template_name, "Stat.Tovarin.FitStatistics");
  EXPECT_EQ(t.title, "Fit Statistics");
  // The inner double blanks belong to the labels.
  const char* labels[] = {"-2 Res Log Likelihood",    "AIC  (Smaller is Better)", "AICC (Smaller is Better)",
                          "BIC  (Smaller is Better)", "CAIC (Smaller is Better)", "HQIC (Smaller is Better)"};
  for (std::size_t r = 0; r < 6; ++r) {
    EXPECT_EQ(trimmed(text_of(t.rows[r][0])), labels[r]);
  }
  // The title is checked above as the table's own; it must not also arrive as a dynamic variable.
  for (const auto& d : t.dynamics) {
    EXPECT_NE(d.name, "Title");
  }
}

// No likelihood, and the values the objective stands in for one where a point is unusable:
// a residual variance at 0 (an exact fit), an invalid point, failed derivatives. None is a
// -2 log likelihood, and no criterion is built on one.
TEST(FitStatisticsTable, MissingOrPlaceholderLikelihoodShowsTheOrdinaryMissingValue) {
  // Apart from the first, these are finite numbers, so a test for NaN or infinity would not
  // recognize them as placeholders.
  const struct {
    const char* what;
    double value;
  } cases[] = {
      {"not computed", std::bit_cast<double>(kDotBits)},
      {"collapsed residual variance", 5.643803094122288e102},
      {"invalid point", 1.7976931348623157e308},
      {"failed derivatives", 1.3407807929942596e154},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportHarness h;
    CriteriaModel model;
    model.fill(h, {"", 3, 180, 2, 4, 18, 18, 0, 4, 18, 178});
    // Has to follow fill(), which stores the case's 0 in the same field.
    h.state_.results.fit_sums.minus2_loglik = c.value;
    ASSERT_EQ(h.run(write_fit_statistics_table), 0);
    ASSERT_EQ(h.table().rows.size(), 6u);
    // The likelihood row itself must be missing too, not only the criteria derived from it.
    for (const auto& row : h.table().rows) {
      EXPECT_EQ(bits_of(row[1]), kDotBits);
    }
  }
}

TEST(FitStatisticsTable, IcNoneWritesNoTable) {
  ReportHarness h;
  CriteriaModel model;
  model.fill(h, {"", 3, 180, 2, 4, 18, 18, 1743.6, 4, 18, 178});
  // Both settings override what fill() stored. A fixed-effects model would otherwise add its
  // R-Square, root MSE and CV rows, so this shows that those do not bring the table back.
  h.state_.options.ic = 1;
  h.state_.work.model_kind = ModelKind::kFixedOnly;
  ASSERT_EQ(h.run(write_fit_statistics_table), 0);
  EXPECT_TRUE(h.items().empty());
}

// The one-way layout of the reference script: n = 12, three levels, fixed effects only.
void fill_oneway(ReportHarness& h) {
    // Sets the sums that both tables of a fixed-effects fit draw on. Tests change single fields
    // afterwards, so this call comes first.
    ProcState& state_ = h.state_;
    state_.work.model_kind = ModelKind::kFixedOnly;
    state_.results.obs_used = static_cast<std::int64_t>(reference("oneway_n"));
    state_.results.rank_x = static_cast<int>(reference("oneway_rank"));
    state_.results.fit_sums.minus2_loglik = 30.0;
    FixedFitSums& sums = state_.results.fit_sums.anova;
    sums.model_ss = reference("oneway_ssm");
    sums.error_ss = reference("oneway_sse");
    sums.model_df = reference("oneway_dfm");
    sums.error_df = reference("oneway_dfe");
    sums.total_ss = reference("oneway_sst");
    // The error mean square, stored separately from the sums. A test that changes error_ss or
    // error_df later does not update it.
    state_.results.residual_variance = sums.error_ss / sums.error_df;
    ResponseSums& y = state_.results.response_sums;
    // The layout has no weights, so the weighted and unweighted statistics coincide.
    y.mean = y.weighted_mean = reference("oneway_mean");
    y.corrected_ss = y.weighted_corrected_ss = reference("oneway_sst");
    y.uncorrected_ss = y.weighted_uncorrected_ss = reference("oneway_uss");
}

TEST(FixedEffectsFit, RSquareRootMseAndCvMatchLm) {
  ReportHarness h;
  fill_oneway(h);
  ASSERT_EQ(h.run(write_fit_statistics_table), 0);
  const auto& t = h.table();
  // Six information criteria, then R-Square, root MSE and CV in rows 6 to 8.
  ASSERT_EQ(t.rows.size(), 9u);
  EXPECT_EQ(trimmed(text_of(t.rows[6][0])), "R-Square");
  EXPECT_NEAR(number_of(t.rows[6][1]), reference("oneway_rsq"), 1e-12);
  EXPECT_NEAR(number_of(t.rows[7][1]), reference("oneway_sigma"), 1e-12);
  EXPECT_NEAR(number_of(t.rows[8][1]), reference("oneway_cv"), 1e-10);
  // Message 285 goes with the R-Square corrected for the mean, 284 with the uncorrected one; only
  // the first may appear here.
  EXPECT_TRUE(h.issued(856, 285));
  EXPECT_FALSE(h.issued(856, 284));
}

TEST(FixedEffectsFit, StatisticsThatCannotBeComputedAreMissing) {
  struct Case {
    const char* name;
    double mean;
    double residual_variance;
    bool cv_missing, root_missing;
  };
  // CV divides by the mean, so a mean near zero removes it but leaves the root MSE, here
  // sqrt(0.25) = 0.5. Without a residual variance neither can be computed.
  const Case cases[] = {
      {"mean within 1e-13 of zero", 5e-14, 0.25, true, false},
      {"no residual variance", 5.0, std::bit_cast<double>(kDotBits), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    fill_oneway(h);
    // Only the unweighted mean changes; weighted_mean keeps its reference value.
    h.state_.results.response_sums.mean = c.mean;
    h.state_.results.residual_variance = c.residual_variance;
    ASSERT_EQ(h.run(write_fit_statistics_table), 0);
    const auto& rows = h.table().rows;
    EXPECT_EQ(bits_of(rows[7][1]) == kDotBits, c.root_missing);
    EXPECT_EQ(bits_of(rows[8][1]) == kDotBits, c.cv_missing);
  }
}

TEST(FixedEffectsFit, UncorrectedRSquareWithoutInterceptOrClassEffects) {
  ReportHarness h;
  fill_oneway(h);
  // Both options are needed: CLASS effects can span the constant even under NOINT, and the total
  // would then still be corrected for the mean.
  h.state_.options.noint = 1;
  h.state_.options.no_class_in_fixed_effects = 1;
  ASSERT_EQ(h.run(write_fit_statistics_table), 0);
  // The denominator is the uncorrected sum of squares, in place of the corrected one used with an
  // intercept.
  const double expected = 1 - reference("oneway_sse") / reference("oneway_uss");
  EXPECT_NEAR(number_of(h.table().rows[6][1]), expected, 1e-12);
  EXPECT_TRUE(h.issued(856, 284));
}

TEST(FixedEffectsFit, OverallAnovaMatchesAnovaOfLm) {
  ReportHarness h;
  fill_oneway(h);
  ASSERT_EQ(h.run(write_overall_anova_table), 0);
  const auto& t = h.table();
  EXPECT_EQ(t.template_name, "Stat.Tovarin.OverallANOVA");
  ASSERT_EQ(t.rows.size(), 3u);
  // Cells after the label are degrees of freedom, sum of squares, mean square, F and its p-value.
  const auto& model = t.rows[0];
  EXPECT_EQ(trimmed(text_of(model[0])), "Model");
  EXPECT_EQ(number_of(model[1]), reference("oneway_dfm"));
  EXPECT_NEAR(number_of(model[2]), reference("oneway_ssm"), 1e-12);
  EXPECT_NEAR(number_of(model[4]), reference("oneway_f"), 1e-10);
  EXPECT_NEAR(number_of(model[5]), reference("oneway_p"), 1e-12);
  const auto& error = t.rows[1];
  EXPECT_EQ(number_of(error[1]), reference("oneway_dfe"));
  EXPECT_NEAR(number_of(error[3]), reference("oneway_sigma") * reference("oneway_sigma"), 1e-12);
  // The underscore missing value marks a cell that does not apply to its row, whereas the dot
  // marks a statistic that could not be computed.
  EXPECT_EQ(bits_of(error[4]), kUnderscoreBits);
  EXPECT_EQ(bits_of(error[5]), kUnderscoreBits);
  const auto& total = t.rows[2];
  EXPECT_EQ(trimmed(text_of(total[0])), "Corrected Total");
  // The corrected total loses one degree of freedom to the mean: 12 - 1 = 11.
  EXPECT_EQ(number_of(total[1]), reference("oneway_n") - 1);
  EXPECT_NEAR(number_of(total[2]), reference("oneway_sst"), 1e-12);
  for (int c : {3, 4, 5}) {
    EXPECT_EQ(bits_of(total[c]), kUnderscoreBits);
  }
}

TEST(FixedEffectsFit, OverallAnovaEdgeRows) {
  struct Case {
    const char* name;
    double sse, dfe;
    int noint;
    // A zero here skips the bit comparison, and a negative p_value skips the numeric one, so the
    // case without an intercept checks only the error and total rows.
    std::uint64_t f_bits, p_bits;  // 0: a number
    double p_value;
    bool error_ms_missing;
  };
  // With no error degrees of freedom the error mean square is 0 / 0, so it, F and the p-value are
  // missing. An exact fit has a mean square of 0 / 9 = 0, which makes F infinite and the p-value
  // 0.
  const Case cases[] = {
      {"no error degrees of freedom", 0.0, 0.0, 0, kDotBits, kDotBits, 0, true},
      {"exact fit", 0.0, 9.0, 0, kPlusInfinityBits, 0, 0.0, false},
      {"no intercept", 2.46, 9.0, 1, 0, 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHarness h;
    fill_oneway(h);
    // residual_variance keeps the value from fill_oneway(), so the expected results follow from
    // these sums and not from it.
    h.state_.results.fit_sums.anova.error_ss = c.sse;
    h.state_.results.fit_sums.anova.error_df = c.dfe;
    h.state_.options.noint = c.noint;
    ASSERT_EQ(h.run(write_overall_anova_table), 0);
    const auto& rows = h.table().rows;
    if (c.f_bits != 0) {
      EXPECT_EQ(bits_of(rows[0][4]), c.f_bits);
    }
    if (c.p_bits != 0) {
      EXPECT_EQ(bits_of(rows[0][5]), c.p_bits);
    }
    if (c.p_value >= 0 && c.p_bits == 0) {
      EXPECT_EQ(number_of(rows[0][5]), c.p_value);
    }
    EXPECT_EQ(bits_of(rows[1][3]) == kDotBits, c.error_ms_missing);
    EXPECT_EQ(trimmed(text_of(rows[2][0])), c.noint ? "Uncorrected Total" : "Corrected Total");
    // Without an intercept no degree of freedom goes to the mean, so the total keeps all 12
    // instead of 11.
    EXPECT_EQ(number_of(rows[2][1]), reference("oneway_n") - (c.noint ? 0 : 1));
  }
}

TEST(FixedEffectsFit, ModelWithRandomEffectsHasNoOverallAnova) {
  ReportHarness h;
  fill_oneway(h);
  // The sums stay filled in, so the model kind alone has to suppress the table, and the writer
  // still reports success.
  h.state_.work.model_kind = ModelKind::kRandom;
  ASSERT_EQ(h.run(write_overall_anova_table), 0);
  EXPECT_TRUE(h.items().empty());
}

}  // namespace
}  // namespace report_test
