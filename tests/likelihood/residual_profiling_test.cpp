// Profiling of the residual variance by structure, the finish's at-bound count and zeroing of
// variance components, and the finish on the procedure state: after a component is set to zero
// the residual variance and the objective belong to the re-solved equations.
#include <gtest/gtest.h>
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "dense_reml_oracle.h"
#include "state/proc_state.h"
#include "estimate/likelihood_routines.h"
#include "estimate/parameter_bounds.h"
#include "estimate/residual_profiling.h"
#include "layout_fixtures.h"
#include "qor/abi/missing_value.h"

namespace {

// Both finish tests pass this as the singularity tolerance. Their first rows work with 10000 times
// it, about 1.11e-8, as the largest variance that is still set to zero.
constexpr double kSingres = 1.110223024625157e-12;

// Each row is profiled, unprofiled, and then profiled again with the NOPROFILE flag. The residual
// is the last parameter and keeps its value throughout, since it is the scale the others are
// divided by.
TEST(Profiling, ScalesEachStructureAndRoundTrips) {
  struct Case {
    const char* name;
    CovTermRequest request;
    std::vector<double> params;    // the term's parameters, then the residual
    std::vector<double> profiled;  // after profiling with sigma^2 = 4
  };
  // Three scalings appear with sigma^2 = 4. Variances and covariances are divided by 4 (TOEP 6
  // gives 1.5), UN and CHOL parameters by its root (4 gives 2), and correlations are left alone
  // (0.3 stays 0.3). CSH and UCH therefore mix divided and untouched values within one term.
  const Case cases[] = {
      {"VC, two effects", term_request(kCovVc, {2, 3}), {2, 8, 4}, {0.5, 2, 4}},
      {"TOEP(1)", term_request(kCovToep, {3}), {6, 4}, {1.5, 4}},
      {"UN t=2", term_request(kCovUn, {1, 1}), {2, 1, 4, 4}, {1, 0.5, 2, 4}},
      {"CHOL t=2", term_request(kCovChol, {1, 1}), {2, -1, 4, 4}, {1, -0.5, 2, 4}},
      {"CS, two groups", term_request(kCovCs, {3}, 2), {4, -2, 8, 1, 4}, {1, -0.5, 2, 0.25, 4}},
      {"AR(1)", term_request(kCovAr, {3}), {8, 0.5, 4}, {2, 0.5, 4}},
      {"UC", term_request(kCovUc, {3}), {8, 0.5, 4}, {2, 0.5, 4}},
      {"CSH t=2", term_request(kCovCsh, {2}), {4, 8, 0.3, 4}, {1, 2, 0.3, 4}},
      {"UCH t=3", term_request(kCovUch, {3}), {4, 8, 12, 0.3, 4}, {1, 2, 3, 0.3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CovParameterLayout layout = layout_of({c.request});
    // The routines get a bare pointer without a length, so a row whose parameter list disagrees
    // with the layout must stop the test before they run.
    ASSERT_EQ(layout.total, static_cast<std::int32_t>(c.params.size()));
    std::vector<double> p = c.params;
    profile_parameters(layout, p.data(), 4.0, false);
    // The comparison allows a few units in the last place, because dividing by sigma^2 or its root
    // and multiplying back may round.
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_DOUBLE_EQ(p[i], c.profiled[i]) << i;
    unprofile_parameters(layout, p.data(), 4.0, false);
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_DOUBLE_EQ(p[i], c.params[i]) << i;
    // With the last argument true the call must change nothing, so the values are still those of
    // the round trip.
    profile_parameters(layout, p.data(), 4.0, true);
    for (std::size_t i = 0; i < p.size(); ++i) EXPECT_DOUBLE_EQ(p[i], c.params[i]) << "NOPROFILE " << i;
  }
}

// The check both edits the parameters and reports on them. Bounds are packed over the free
// parameters only, so a held parameter takes no slot: the held AR row has three parameters but two
// bounds. A held variance is still zeroed and still clears the positive flag, yet adds nothing to
// the count.
TEST(FinishCheck, ZeroedComponentsAndParametersOnBounds) {
  struct Case {
    const char* name;
    std::vector<CovTermRequest> terms;
    std::vector<double> params;
    std::vector<std::uint8_t> held;     // empty: none held
    std::vector<double> lower, upper;   // per free parameter
    bool noprofile;
    std::int32_t bound_count;
    // False once a variance component has been set to zero. A residual of 0 does not clear it, as
    // the last two rows show.
    bool positive;
    std::vector<double> after;          // params after the check
  };
  // Stands for no upper bound: no parameter in the table comes near it.
  const double big = 1e300;
  // In the first row 5000 times the tolerance is about 5.6e-9, under the 1.11e-8 limit, so it
  // becomes 0; the second row shows that the limit itself is included. In the TOEP row the AR
  // correlation is parameter 2 and equals lower[2] = -0.5, which needs the bound index to run on
  // across terms.
  const Case cases[] = {
      {"VC at 5000 SINGRES is set to zero", {term_request(kCovVc, {2})}, {5000 * kSingres, 1.0}, {},
       {0, 0}, {big, big}, false, 1, false, {0, 1.0}},
      {"VC exactly at 10000 SINGRES is set to zero", {term_request(kCovVc, {2})}, {10000 * kSingres, 1.0},
       {}, {0, 0}, {big, big}, false, 1, false, {0, 1.0}},
      {"held VC at zero is zeroed but not counted", {term_request(kCovVc, {2})}, {kSingres, 1.0}, {1, 0},
       {0}, {big}, false, 0, false, {0, 1.0}},
      {"free AR correlation at 0.999999 counts", {term_request(kCovAr, {3})}, {2.0, 0.999999, 1.0}, {},
       {0, -0.999999, 0}, {big, 0.999999, big}, false, 1, true, {2.0, 0.999999, 1.0}},
      {"held AR correlation at 0.999999 does not", {term_request(kCovAr, {3})}, {2.0, 0.999999, 1.0},
       {0, 1, 0}, {0, 0}, {big, big}, false, 0, true, {2.0, 0.999999, 1.0}},
      {"second term after TOEP compares its own bounds",
       {term_request(kCovToep, {2}), term_request(kCovAr, {3})}, {1.0, 2.0, -0.5, 1.0}, {},
       {0, 0, -0.5, 0}, {big, big, 0.999999, big}, false, 1, true, {1.0, 2.0, -0.5, 1.0}},
      {"NOPROFILE residual on its lower bound counts", {term_request(kCovVc, {2})}, {1.0, 0.0}, {},
       {0, 0}, {big, big}, true, 1, true, {1.0, 0.0}},
      {"profiled residual is not checked", {term_request(kCovVc, {2})}, {1.0, 0.0}, {},
       {0, 0}, {big, big}, false, 0, true, {1.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CovParameterLayout layout = layout_of(c.terms, nullptr, c.noprofile);
    // The check writes zeros into the array it is given, so it works on a copy and the table row
    // stays as the reference.
    std::vector<double> p = c.params;
    const FinishCheck check = check_finished_parameters(
        layout, p.data(), c.held.empty() ? nullptr : c.held.data(), c.lower.data(), c.upper.data(),
        kSingres, c.noprofile);
    EXPECT_EQ(check.bound_count, c.bound_count);
    EXPECT_EQ(check.variances_positive, c.positive);
    // The comparison is exact: a zeroed component must be 0 and not merely small, and the other
    // parameters must come back unchanged.
    EXPECT_EQ(p, c.after);
  }
}

// Which free parameters on a bound leave their G block singular (pdG 0): a variance on a floor
// no higher than the structure's own, a correlation on its limit or on the floor of a common
// correlation, a CS covariance whose value plus its link's weight times its variance is 0. A
// variance on a higher LOWERB= bound, a variance on an upper bound, a correlation on a bound
// set inside its limits, a CS variance of a one-column block, and a held parameter are not.
TEST(FinishCheck, ParametersOnTheEdgeWhereTheirBlockIsSingular) {
  const double big = 1e300;
  // One constant serves as both parameter value and lower bound, so the variance sits exactly on
  // its floor.
  const double cs_floor = 1.053671212772351e-8;
  // The weight for a two-column block. With variance 2 the linked covariance reaches its edge at
  // -2w; at -0.9w the sum is 1.1w, above 0, so that row reports no hit.
  const double w = cs_link_weight(2);
  struct Case {
    const char* name;
    CovTermRequest term;
    std::vector<double> params;         // the term's, then the residual
    std::vector<std::uint8_t> held;     // empty: none held
    std::vector<double> lower, upper;   // per free parameter
    // Entry i is the index of the variance that parameter i is linked to, or -1 for none: {-1, 0,
    // -1} ties the covariance, parameter 1, to the variance, parameter 0.
    std::vector<std::int32_t> partners; // per parameter; empty: no links
    bool hit, linked, singular;
  };
  // Rows come in contrasts, where a hit alone does not make the block singular: a UC correlation
  // at 0.999999 does, one stopped at 0.5 by its upper bound does not. The CSH floor lies just
  // above -0.5 because a common correlation of three levels becomes singular at -1/(3 - 1).
  const Case cases[] = {
      {"CS variance on its floor", term_request(kCovCs, {2}), {cs_floor, 0.5, 1.0}, {}, {cs_floor, -big, 0},
       {big, big, big}, {}, true, false, true},
      {"CS variance of one column on its floor", term_request(kCovCs, {1}), {cs_floor, 0.5, 1.0}, {}, {cs_floor, -big, 0},
       {big, big, big}, {}, true, false, false},
      {"CS variance on a LOWERB= bound", term_request(kCovCs, {2}), {0.25, 0.5, 1.0}, {}, {0.25, -big, 0},
       {big, big, big}, {}, true, false, false},
      {"CS covariance on its link's bound", term_request(kCovCs, {2}), {2.0, -2.0 * w, 1.0}, {}, {cs_floor, -big, 0},
       {big, big, big}, {-1, 0, -1}, true, true, true},
      {"CS covariance inside its link's bound", term_request(kCovCs, {2}), {2.0, -0.9 * w, 1.0}, {}, {cs_floor, -big, 0},
       {big, big, big}, {-1, 0, -1}, false, false, false},
      {"CS covariance with its variance held", term_request(kCovCs, {2}), {2.0, -2.0 * w, 1.0}, {1, 0, 0}, {-big, 0},
       {big, big}, {-1, 0, -1}, false, false, false},
      {"UC correlation on its limit", term_request(kCovUc, {2}), {1.0, 0.999999, 1.0}, {}, {kSingres, -0.999999, 0},
       {big, 0.999999, big}, {}, true, false, true},
      {"UC correlation on an UPPERB= bound", term_request(kCovUc, {2}), {1.0, 0.5, 1.0}, {}, {kSingres, -0.999999, 0},
       {big, 0.5, big}, {}, true, false, false},
      {"CSH correlation on its floor", term_request(kCovCsh, {3}), {1.0, 2.0, 3.0, -0.5 + 1e-6, 1.0}, {},
       {kSingres, kSingres, kSingres, -0.5 + 1e-6, 0}, {big, big, big, 0.999999, big}, {}, true, false, true},
      {"CSH variance on its floor", term_request(kCovCsh, {2}), {1.0, kSingres, 0.3, 1.0}, {},
       {kSingres, kSingres, -0.999999, 0}, {big, big, 0.999999, big}, {}, true, false, true},
      {"CSH variance on an upper bound", term_request(kCovCsh, {2}), {1.0, 4.0, 0.3, 1.0}, {},
       {kSingres, kSingres, -0.999999, 0}, {big, 4.0, 0.999999, big}, {}, true, false, false},
      {"AR(1) correlation on its lower limit", term_request(kCovAr, {3}), {2.0, -0.999999, 1.0}, {},
       {kSingres, -0.999999, 0}, {big, 0.999999, big}, {}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CovParameterLayout layout = layout_of({c.term});
    std::vector<double> p = c.params;
    std::vector<double> weights(c.partners.size(), 0.0);
    for (std::size_t i = 0; i < c.partners.size(); ++i) weights[i] = c.partners[i] >= 0 ? w : 0.0;
    // The links are built from raw pointers into the partner and weight vectors, so both must stay
    // alive through the check. Rows without links pass a default object.
    const ParameterLinks links = c.partners.empty() ? ParameterLinks{} : ParameterLinks{c.partners.data(), weights.data()};
    const FinishCheck check = check_finished_parameters(layout, p.data(), c.held.empty() ? nullptr : c.held.data(),
                                                        c.lower.data(), c.upper.data(), kSingres, false, nullptr, links);
    // This has to be an assertion that stops the test, since hits[0] is read below and an empty
    // list has no such element.
    ASSERT_EQ(!check.hits.empty(), c.hit);
    EXPECT_EQ(check.singular_g, c.singular);
    if (c.hit) {
      EXPECT_EQ(check.hits[0].linked, c.linked);
    }
  }
}

// The finish on a crossed two-VC model whose first component ends near zero: the test's
// assembling loads C with the first term's G-inverse block dropped (zero rows), as a zero
// variance leaves it, and the finish must profile the residual variance from the new solve.
struct ZeroedFit {
  Dense x, z;
  std::vector<double> y;
  // Variance of the second component as a ratio to the residual variance, the scale on which the
  // equations are assembled.
  double ratio_b = 2.25;
  HostExtension* ext = nullptr;
  qor::abi::MatrixContext* ctx = nullptr;
  // The state and the assembler hand out pointers into these vectors, so they must not be resized
  // while the finish runs.
  std::vector<double> rhs, solution, diagonal;
};
// The assembler is installed as a plain function and receives only the fit context, so it reaches
// the test's data through this pointer, which must be set before the finish runs.
ZeroedFit* g_fit = nullptr;

// Solves the smaller problem without the first term's four columns, then spreads it over a matrix
// of full order. Failures are reported with EXPECT because the fatal assertions need a function
// returning void.
int assemble_without_first_term(const FitContext& fit, int) {
  ZeroedFit& f = *g_fit;
  const int p = f.x.cols, q = f.z.cols;
  Dense zb(f.z.rows, q - 4);
  for (int i = 0; i < f.z.rows; ++i)
    for (int j = 4; j < q; ++j) zb(i, j - 4) = f.z(i, j);
  Dense gb(q - 4, q - 4);
  for (int j = 0; j < q - 4; ++j) gb(j, j) = f.ratio_b;
  const HendersonSystem h = henderson_system(f.x, zb, gb, f.y);
  qor::abi::MatrixObject* c = nullptr;
  EXPECT_EQ(f.ctx->factory->mx_create_sparse(f.ctx, &c, p + q), 0);
  c->fixed_columns = p;
  // Fixed columns keep their index and the remaining random ones move past the four dropped: with
  // one fixed column, reduced index 1 becomes 5.
  auto to_full = [&](int k) { return k < p ? k : k + 4; };
  // A zero on every diagonal gives the dropped columns an entry too; their pivots vanish, which is
  // why the rank expected later is four short.
  for (int i = 0; i < p + q; ++i) EXPECT_EQ(c->methods->mx_add_element(c, i, i, 0.0, 1), 0);
  // Only the upper triangle is loaded, and zeros are skipped.
  for (int i = 0; i < h.c.rows; ++i)
    for (int j = i; j < h.c.cols; ++j)
      if (h.c(i, j) != 0.0) { EXPECT_EQ(c->methods->mx_add_element(c, to_full(i), to_full(j), h.c(i, j), 1), 0); }
  EXPECT_EQ(c->methods->mx_finish(c, missing_value()), 0);
  f.rhs.assign(p + q, 0.0);
  for (int i = 0; i < h.c.rows; ++i) f.rhs[to_full(i)] = h.rhs[i];
  fit.work.mme_matrix = c;
  fit.work.rhs = f.rhs.data();
  fit.results.fit_sums.y_rinv_y = h.y_y;
  // The log determinant and rank cover the kept levels alone, on the ratio scale: three levels at
  // 2.25 give 3 log 2.25, about 2.43. The zeroed block adds to neither.
  fit.results.fit_sums.logdet_g = (q - 4) * std::log(f.ratio_b);
  fit.work.rank_g = q - 4;
  return 0;
}

TEST(FinishFit, ResidualVarianceIsProfiledAgainAfterAComponentIsZeroed) {
  ZeroedFit fit;
  const auto rows = read_csv(likelihood_data("crossed.csv"));
  fit.x = design_columns(rows, {"1"});
  fit.z = design_columns(rows, {"c0", "c1"});
  for (const auto& r : rows) fit.y.push_back(r[2]);
  fit.ext = qor_matrix_extension_create();
  ASSERT_EQ(qor::abi::matrix_create_context(fit.ext, &fit.ctx), 0);
  g_fit = &fit;

  // Starts from the standard routines and replaces only the assembly, so the rest of the finish
  // runs as usual.
  LikelihoodRoutines routines = likelihood_routines();
  routines.build_mixed_model_equations = assemble_without_first_term;
  set_likelihood_routines(&routines);

  const CovParameterLayout layout = layout_of({term_request(kCovVc, {4}), term_request(kCovVc, {3})});
  ASSERT_EQ(layout.total, 3);
  const int pq = fit.x.cols + fit.z.cols;
  fit.solution.assign(pq, 0.0);
  fit.diagonal.assign(pq, 0.0);
  // The first value is under the zeroing limit, the second is a ratio, and the last is the
  // residual's slot, index 2, for the finish to fill.
  std::vector<double> params = {5000 * kSingres, fit.ratio_b, 0.0};

  auto state = std::make_unique<ProcState>();
  // Fields not assigned below start as zero bytes, so the clearing has to come before the
  // assignments.
  std::memset(state.get(), 0, sizeof(ProcState));
  state->options.singres = kSingres;
  state->work.residual_scale = 1;
  state->work.covparm_work = params.data();
  state->work.param_count = 3;
  state->work.residual_param_index = 2;
  state->results.obs_used = fit.x.rows;
  state->work.rank_r = fit.x.rows;
  state->results.rank_x = 1;
  state->work.pq = pq;
  state->results.solution = fit.solution.data();
  state->results.c_inverse_diagonal = fit.diagonal.data();
  state->results.residual_variance = 99.0;  // the stale estimate of the fit before the zeroing
  state->options.noprint = 1;

  finish_fit(state->fit_context(), layout);
  // The table is a local passed by address, and later tests must not run with this assembler.
  set_likelihood_routines(nullptr);

  // Reference: the model without the first term, at the ratio of the second.
  Dense zb(fit.z.rows, 3);
  for (int i = 0; i < fit.z.rows; ++i)
    for (int j = 0; j < 3; ++j) zb(i, j) = fit.z(i, 4 + j);
  Dense gb(3, 3), ident(fit.x.rows, fit.x.rows);
  for (int j = 0; j < 3; ++j) gb(j, j) = fit.ratio_b;
  for (int i = 0; i < fit.x.rows; ++i) ident(i, i) = 1.0;
  // The first reference fit uses ratios with an identity R to obtain the profiled variance.
  // Scaling G and R by it then gives the second fit, whose objective is on the variance scale the
  // finish reports.
  const double s2 = textbook_reml(fit.x, zb, gb, ident, fit.y).profiled_sigma2;
  Dense gs = gb, rs = ident;
  for (double& v : gs.a) v *= s2;
  for (double& v : rs.a) v *= s2;
  const RemlReference ref = textbook_reml(fit.x, zb, gs, rs, fit.y);

  EXPECT_EQ(state->results.variances_positive, 0);
  EXPECT_EQ(state->results.bound_count, 1);
  EXPECT_EQ(state->results.rank_c, pq - 4);
  EXPECT_NEAR(state->results.residual_variance, s2, 1e-10 * s2);
  EXPECT_EQ(params[0], 0.0);
  // The finish must turn the ratio back into a variance using the new residual estimate; the stale
  // 99 would give 222.75.
  EXPECT_NEAR(params[1], fit.ratio_b * s2, 1e-10 * fit.ratio_b * s2);
  EXPECT_NEAR(state->results.fit_sums.minus2_loglik, ref.minus2_reml, 1e-9 * std::fabs(ref.minus2_reml));

  // The context was created from the extension, so it is released first.
  EXPECT_EQ(fit.ctx->factory->mx_release(fit.ctx, &fit.ctx), 0);
  fit.ext->release(fit.ext);
  g_fit = nullptr;
}

}  // namespace
