// The REPEATED model of the gradient tests: records, equations and the dense reference.
#include "repeated_fixture.h"

#include <gtest/gtest.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../covariance/dense_oracle.h"
#include "host/host_ops.h"
#include "mme/spill_record.h"

namespace {

// Must stay above 5 for all the irregular subjects of subject_levels to occur. With two groups,
// subject 2 falls in group 0 and subjects 3 and 5 in group 1, so both groups contain irregular
// subjects.
constexpr std::int32_t kSubjects = 9;

struct Sequence {
  std::uint64_t s = 987654321;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  }
};

// Levels a subject's records carry, in record order.
std::vector<std::int32_t> subject_levels(std::int32_t s, std::int32_t n) {
  // For n = 4, subject 2 gets 0, 2, 3, subject 3 gets 1, 0, 2, 3, subject 5 gets 0, 1, 2, and the
  // others 0 to 3. The erase and the swap need n of at least 2.
  std::vector<std::int32_t> levels;
  for (std::int32_t j = 0; j < n; ++j) levels.push_back(j);
  if (s == 2) levels.erase(levels.begin() + 1);           // a missing level
  if (s == 3) std::swap(levels[0], levels[1]);            // out of level order
  if (s == 5) levels.resize(static_cast<std::size_t>(n - 1));  // the last level missing
  return levels;
}

}  // namespace

RepeatedModel::RepeatedModel(const RepeatedCase& c) : case_(c) {
  const std::int32_t n = c.levels;
  std::vector<CovTermRequest> terms;
  // Without the intercept the list stays empty and the layout has no G parameter. With it, its
  // variance is the first parameter, which full_g reads as theta[0].
  if (c.random_intercept) {
    CovTermRequest intercept;
    intercept.effect_columns = {1};
    intercept.effect_names = {"Intercept"};
    intercept.subject_count = kSubjects;
    terms.push_back(intercept);
  }
  RepeatedRequest rep;
  rep.cov_type = c.cov_type;
  rep.band = (c.cov_type == kCovUn || c.cov_type == kCovChol) ? c.band : 1;
  rep.block_order = n;
  rep.effect_name = "Time";
  rep.subject_count = kSubjects;
  rep.group_count = c.groups;
  EXPECT_EQ(lay_out_cov_parameters(terms, &rep, c.noprofile, false, &layout_), LayoutStatus::ok);
  theta_ = c.values;
  // The value filled in here is provisional for a profiled model: the residual slot is overwritten
  // once the equations are solved.
  theta_.resize(static_cast<std::size_t>(layout_.total), 1.0);
  holds_.assign(theta_.size(), 0);

  // Observations subject by subject; a subject's records all lie in group s % groups.
  Sequence r;
  std::vector<double> covariate;
  // One count per subject and group, the groups of a subject side by side. With 2 groups, subject
  // 3 counts in cell 3 * 2 + 1 = 7, and its cell 6 stays 0.
  counts_.assign(static_cast<std::size_t>(kSubjects) * c.groups, 0);
  for (std::int32_t s = 0; s < kSubjects; ++s) {
    const double effect = 0.7 * r.next();
    for (std::int32_t level : subject_levels(s, n)) {
      subject_.push_back(s);
      level_.push_back(level);
      group_.push_back(s % c.groups);
      ++counts_[static_cast<std::size_t>(s) * c.groups + s % c.groups];
      const double x = r.next();
      // The subject effect and the trend over levels are not columns of X, so both remain in the
      // residuals of the fixed-effects fit.
      y_.push_back(2.0 + 0.4 * x + 0.3 * level + effect + 0.6 * r.next());
      // Weights lie in [0.25, 2.25), so the roots and divisions in full_r are defined. An
      // unweighted case draws nothing here, so its later x and y differ from those of a weighted
      // case.
      weights_.push_back(c.weighted ? 1.25 + r.next() : 1.0);
      covariate.push_back(x);
    }
  }
  const int obs = static_cast<int>(y_.size());
  x_ = Dense(obs, 2);
  for (int i = 0; i < obs; ++i) {
    x_(i, 0) = 1.0;
    x_(i, 1) = covariate[i];
  }
  const int p = 2;
  // Without the intercept Z has no columns, and the loops over q below do nothing.
  const int q = c.random_intercept ? kSubjects : 0;
  z_ = Dense(obs, q);
  if (c.random_intercept)
    for (int i = 0; i < obs; ++i) z_(i, subject_[i]) = 1.0;

  // C = W' R^-1 W + G^-1 of the parameters' scale, rhs = W' R^-1 y.
  const Dense rinv = invert_spd(full_r(theta_)).inverse;
  Dense w(obs, p + q);
  for (int i = 0; i < obs; ++i) {
    for (int j = 0; j < p; ++j) w(i, j) = x_(i, j);
    for (int j = 0; j < q; ++j) w(i, p + j) = z_(i, j);
  }
  const Dense wt_rinv = multiply(transpose(w), rinv);
  Dense cm = multiply(wt_rinv, w);
  // G-inverse is added to the random-effects block only; with q = 0 there is nothing to invert.
  if (q > 0) {
    const Dense gi = invert_spd(full_g(theta_)).inverse;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) cm(p + i, p + j) += gi(i, j);
  }
  std::vector<double> rhs(static_cast<std::size_t>(p + q), 0.0);
  double y_rinv_y = 0.0;
  for (int i = 0; i < p + q; ++i)
    for (int k = 0; k < obs; ++k) rhs[i] += wt_rinv(i, k) * y_[k];
  for (int i = 0; i < obs; ++i)
    for (int k = 0; k < obs; ++k) y_rinv_y += y_[i] * rinv(i, k) * y_[k];

  ext_ = qor_matrix_extension_create();
  EXPECT_EQ(qor::abi::matrix_create_context(ext_, &ctx_), 0);
  EXPECT_EQ(ctx_->factory->mx_create_sparse(ctx_, &c_, p + q), 0);
  c_->fixed_columns = p;
  for (int i = 0; i < p + q; ++i) {
    // Only nonzero elements of the upper triangle are entered, as the matrix is symmetric.
    for (int j = i; j < p + q; ++j) {
      if (cm(i, j) != 0.0) {
        EXPECT_EQ(c_->methods->mx_add_element(c_, i, j, cm(i, j), 1), 0);
      }
    }
  }
  EXPECT_EQ(c_->methods->mx_finish(c_, std::numeric_limits<double>::quiet_NaN()), 0);
  solution_.assign(static_cast<std::size_t>(p + q), 0.0);
  EXPECT_EQ(c_->methods->mx_solve(c_, rhs.data(), solution_.data(), 1), 0);
  double b_rhs = 0.0;
  for (int i = 0; i < p + q; ++i) b_rhs += solution_[i] * rhs[i];

  // UTDATA: records in subject order (each subject's records lie in one group).
  EXPECT_EQ(open_spill_file(&files_.usable_file, kSpillKindUsable), 0);
  for (int i = 0; i < obs; ++i) {
    std::vector<std::int32_t> idx{0, 1};
    std::vector<double> val{1.0, covariate[i]};
    if (q > 0) {
      idx.push_back(p + subject_[i]);
      val.push_back(1.0);
    }
    // Counts the design columns alone, so it must be taken before the two trailing pairs are
    // appended. Subject 4 at level 1 with an intercept has 3 entries, indexes {0, 1, 6, 2, 1} and
    // values {1, x, 1, y, weight}.
    const auto entries = static_cast<std::int32_t>(idx.size());
    idx.push_back(p);
    idx.push_back(level_[i]);
    val.push_back(y_[i]);
    val.push_back(weights_[i]);
    EXPECT_EQ(write_spill_record(files_.usable_file, kSpillUsable, entries, idx.data(), val.data()), 0);
  }

  gradient_.assign(theta_.size(), 0.0);
  buffers_.gradient = gradient_.data();
  state_.work.p = p;
  state_.work.q = q;
  state_.work.pq = p + q;
  state_.work.noprofile = c.noprofile ? 1 : 0;
  state_.work.residual_scale = 0;
  state_.options.weight_given = c.weighted ? 1 : 0;
  state_.results.obs_used = obs;
  state_.work.spill_records = obs;
  state_.results.rank_c = p + q;
  state_.results.fit_sums.b_rhs = b_rhs;
  state_.results.fit_sums.y_rinv_y = y_rinv_y;
  // Under NOPROFILE R already carries its own variances, so the scale is 1. Otherwise R and G are
  // relative to sigma^2, estimated with the REML divisor n - p.
  state_.results.residual_variance = c.noprofile ? 1.0 : (y_rinv_y - b_rhs) / static_cast<double>(obs - p);
  if (!c.noprofile) theta_[static_cast<std::size_t>(layout_.residual_index)] = state_.results.residual_variance;
  state_.work.residual_param_index = layout_.residual_index;
  // The state keeps plain pointers into this object, so the model must outlive its use and the
  // vectors must keep their storage.
  state_.work.cov_layout = &layout_;
  state_.work.repeated_record_counts = counts_.data();
  state_.work.spill_files = &files_;
  state_.work.derivative_buffers = &buffers_;
  state_.work.mme_matrix = c_;
  state_.results.solution = solution_.data();
  state_.results.random_solution = solution_.data() + p;
  state_.work.covparm_work = theta_.data();
  state_.work.hold_flags = holds_.data();
  state_.options.singres = 1.110223024625157e-12;
}

RepeatedModel::~RepeatedModel() {
  // The UTDATA file is reached through the state, whose pointer leads to files_, so it is closed
  // while both still exist. The context then goes before the extension it came from.
  close_spill_files(state_.work);
  if (ctx_ != nullptr) ctx_->factory->mx_release(ctx_, &ctx_);
  if (ext_ != nullptr) ext_->release(ext_);
}

Dense RepeatedModel::full_g(const std::vector<double>& theta) const {
  const int q = z_.cols;
  Dense g(q, q);
  // theta[0] is read only when there is a random intercept; with q = 0 the loop does not run, and
  // theta may even be empty.
  for (int i = 0; i < q; ++i) g(i, i) = theta[0];
  return g;
}

Dense RepeatedModel::full_r(const std::vector<double>& theta) const {
  const RepeatedLayout& rep = layout_.repeated;
  const int n = rep.block_order;
  const int obs = static_cast<int>(y_.size());
  std::vector<Square> blocks;
  for (int g = 0; g < rep.group_count; ++g) {
    // Each group's parameters follow those of the group before, after any G parameters.
    const double* v = theta.data() + rep.first_param + g * rep.params_per_group;
    switch (case_.cov_type) {
      // A profiled VC structure has no parameter of its own, so its block is the identity and the
      // scale comes from sigma^2.
      case kCovVc: blocks.push_back(scaled_identity(n, rep.params_per_group > 0 ? v[0] : 1.0)); break;
      case kCovAr:
        // With two parameters the variance comes first and the correlation second. With one, the
        // variance is fixed at 1 and the value is the correlation.
        blocks.push_back(rep.params_per_group == 2 ? ar1_matrix(n, v[0], v[1]) : ar1_matrix(n, 1.0, v[0]));
        break;
      default: {
        // The factor's elements within the band, row by row; zeros outside it.
        std::vector<double> l(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
        // Runs on through the in-band elements only, so a banded factor takes fewer values than l
        // has slots.
        int next = 0;
        for (int i = 0; i < n; ++i)
          for (int j = std::max(0, i - rep.band + 1); j <= i; ++j) l[i * (i + 1) / 2 + j] = v[next++];
        blocks.push_back(factor_product(n, l));
        break;
      }
    }
  }
  Dense r(obs, obs);
  for (int i = 0; i < obs; ++i) {
    for (int k = 0; k < obs; ++k) {
      if (subject_[i] != subject_[k] || group_[i] != group_[k]) continue;
      // The element is chosen by level, not by record position, so missing and reordered levels
      // need no special handling. Dividing by the root of both weights keeps R symmetric; on the
      // diagonal a weight of 2 halves the variance.
      r(i, k) = blocks[group_[i]][level_[i] * n + level_[k]] / std::sqrt(weights_[i] * weights_[k]);
    }
  }
  return r;
}

Dense RepeatedModel::spread_block(const std::vector<double>& packed, int g) const {
  const int obs = static_cast<int>(y_.size());
  Dense d(obs, obs);
  for (int i = 0; i < obs; ++i) {
    for (int k = 0; k < obs; ++k) {
      if (subject_[i] != subject_[k] || group_[i] != g || group_[k] != g) continue;
      // The packed block holds the lower triangle, so the larger level serves as the row. Levels 1
      // and 3 in either order give element 3 * 4 / 2 + 1 = 7.
      const int a = std::max(level_[i], level_[k]), b = std::min(level_[i], level_[k]);
      d(i, k) = packed[a * (a + 1) / 2 + b] / std::sqrt(weights_[i] * weights_[k]);
    }
  }
  return d;
}

double RepeatedModel::reference_objective(const std::vector<double>& theta) const {
  Dense g = full_g(theta);
  Dense r = full_r(theta);
  if (case_.noprofile) return textbook_reml(x_, z_, g, r, y_).minus2_reml;
  // The first fit takes G and R as ratios and yields sigma^2; both are scaled by it before the
  // second fit, whose criterion is returned.
  const double s2 = textbook_reml(x_, z_, g, r, y_).profiled_sigma2;
  for (double& v : g.a) v *= s2;
  for (double& v : r.a) v *= s2;
  return textbook_reml(x_, z_, g, r, y_).minus2_reml;
}

std::vector<double> RepeatedModel::finite_difference_gradient() const {
  std::vector<double> theta = theta_;
  std::vector<double> out;
  const RepeatedLayout& rep = layout_.repeated;
  // Covers the REPEATED parameters alone, so neither the intercept variance nor the profiled
  // residual variance gets an entry.
  for (int k = rep.first_param; k < rep.first_param + rep.param_count; ++k) {
    // A held parameter is skipped without a placeholder, so later entries move up by one: 6
    // parameters with one held give 5 entries.
    if (holds_[k] != 0) continue;
    const double h = 1e-5 * std::max(1.0, std::fabs(theta[k]));
    const double keep = theta[k];
    theta[k] = keep + h;
    const double up = reference_objective(theta);
    theta[k] = keep - h;
    const double down = reference_objective(theta);
    theta[k] = keep;
    out.push_back((up - down) / (2.0 * h));
  }
  return out;
}
