// The one-term model of the dense G-term gradient tests: data, layout, G block objects and the
// equations C in the matrix extension, next to the dense model of the reference criterion.
#include "random_term_fixture.h"

#include <gtest/gtest.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../covariance/dense_oracle.h"
#include "mme/cov_block_objects.h"

namespace {

// A fixed pseudo-random sequence in [-1, 1).
struct Sequence {
  std::uint64_t s = 12345;
  double next() {
    // The unsigned product wraps modulo 2^64, which is the recurrence itself, so the state must
    // stay a 64-bit unsigned type.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift drops the 11 low bits, the least random ones of such a recurrence, and leaves 53
    // bits, which a double holds exactly. Dividing by 2^53 gives [0, 1), then doubling and
    // subtracting 1 gives [-1, 1).
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  }
};

// Builds the t x t matrix of one group from that group's parameters, starting at v. The caller
// must point v at enough values: two for cs, uc and ar1, t + 1 for csh and uch, the in-band
// elements for un and chol, one otherwise.
Square group_matrix(const CovTermLayout& term, const double* v) {
  const int t = term.block_order;
  switch (term.kind) {
    case CovKind::cs: return cs_matrix(t, v[0], v[1]);
    case CovKind::uc: return uc_matrix(t, v[0], v[1]);
    case CovKind::ar1: return ar1_matrix(t, v[0], v[1]);
    case CovKind::csh:
    case CovKind::uch: return csh_matrix(std::vector<double>(v, v + t), v[t]);
    case CovKind::un:
    case CovKind::chol: {
      // The factor's elements within the band, row by row; zeros outside it.
      std::vector<double> l(static_cast<std::size_t>(t * (t + 1) / 2), 0.0);
      // Counts the values used so far, since in-band elements are stored without gaps while l has
      // a slot for each lower element. With t = 3 and band 2, v[0..4] go to (0,0), (1,0), (1,1),
      // (2,1), (2,2), and l[3], the element (2,0), stays zero.
      int next = 0;
      for (int i = 0; i < t; ++i)
        for (int j = std::max(0, i - term.band + 1); j <= i; ++j) l[i * (i + 1) / 2 + j] = v[next++];
      return factor_product(t, l);
    }
    default: return scaled_identity(t, v[0]);
  }
}

}  // namespace

// The sequence restarts at each call, so equal arguments give equal data. The order of the draws
// matters: one for the subject, then x and the noise for each observation; an added draw would
// shift every later value.
ModelData make_model_data(std::int32_t subjects, std::int32_t groups) {
  Sequence r;
  ModelData d;
  std::vector<std::vector<double>> rows;
  for (std::int32_t s = 0; s < subjects; ++s) {
    const double effect = 0.8 * r.next();
    const int n = 4 + s % 4;
    for (int j = 0; j < n; ++j) {
      const double x = r.next();
      d.subject.push_back(s);
      // Requires groups of at least 1. A subject's observations cycle through the groups, so one
      // subject can have columns in several of them.
      d.group.push_back(j % groups);
      d.covariate.push_back(x);
      d.y.push_back(1.0 + 0.5 * x + effect + 0.6 * x * effect + 0.5 * r.next());
    }
  }
  d.x = Dense(static_cast<int>(d.y.size()), 2);
  for (int i = 0; i < d.x.rows; ++i) {
    d.x(i, 0) = 1.0;
    d.x(i, 1) = d.covariate[i];
  }
  return d;
}

// G is block diagonal: each group's matrix is formed once and copied to every subject of that
// group. Elements between different subjects or groups stay zero.
Dense full_g(const CovTermLayout& term, const std::vector<double>& theta) {
  const int q = static_cast<int>(term.column_count);
  const int t = term.block_order;
  Dense g(q, q);
  for (int grp = 0; grp < term.group_count; ++grp) {
    const Square g0 = group_matrix(term, theta.data() + term_parameter(term, grp, 0));
    for (int s = 0; s < term.subject_count; ++s) {
      // Only the first column of the block is looked up; the other t - 1 are taken to follow it
      // directly, as they are in full_z.
      const int base = static_cast<int>(random_column(term, 0, s, grp, 0));
      for (int i = 0; i < t; ++i)
        for (int j = 0; j < t; ++j) g(base + i, base + j) = g0[i * t + j];
    }
  }
  return g;
}

Dense full_z(const CovTermLayout& term, const ModelData& d, ZColumns columns) {
  const int n = static_cast<int>(d.y.size());
  Dense z(n, static_cast<int>(term.column_count));
  int within = 0;
  for (int i = 0; i < n; ++i) {
    // Position of the observation within its subject. It restarts when the subject changes, so a
    // subject's observations must be consecutive.
    within = (i > 0 && d.subject[i] == d.subject[i - 1]) ? within + 1 : 0;
    const int base = static_cast<int>(random_column(term, 0, d.subject[i], d.group[i], 0));
    for (int k = 0; k < term.block_order; ++k) {
      if (columns == ZColumns::powers) {
        // For k = 0 std::pow gives 1 even when the covariate is 0, so the first column is an
        // intercept.
        z(i, base + k) = std::pow(d.covariate[i], k);
      } else if (within / term.group_count % term.block_order == k) {
        // Dividing by the group count first gives the position among the subject's observations of
        // the same group. With 2 groups and t = 3, position 5 gives 5 / 2 = 2 and so column 2;
        // each row has a single 1.
        z(i, base + k) = 1.0;
      }
    }
  }
  return z;
}

RandomTermModel::RandomTermModel(const RandomTermCase& c, std::int32_t subjects, bool noprofile,
                                 double residual, bool residual_scales_g)
    : case_(c), noprofile_(noprofile), data_(make_model_data(subjects, c.groups)) {
  CovTermRequest request;
  request.cov_type = c.cov_type;
  request.band = (c.cov_type == kCovUn || c.cov_type == kCovChol) ? c.band : 1;
  request.effect_columns = {c.t};
  request.effect_names = {"Effect"};
  request.subject_count = subjects;
  request.group_count = c.groups;
  EXPECT_EQ(lay_out_cov_parameters({request}, nullptr, noprofile, false, &layout_), LayoutStatus::ok);
  const CovTermLayout& term = layout_.terms[0];
  theta_ = c.values;
  // The case lists the G parameters only, so the resize needs the finished layout and puts
  // `residual` in the slot that is left.
  theta_.resize(static_cast<std::size_t>(layout_.total), residual);
  holds_.assign(theta_.size(), 0);

  ext_ = qor_matrix_extension_create();
  EXPECT_EQ(qor::abi::matrix_create_context(ext_, &ctx_), 0);
  // One block object per group is enough, because the subjects of a group share the same matrix.
  blocks_.resize(static_cast<std::size_t>(term.group_count));
  for (auto& b : blocks_) EXPECT_EQ(ctx_->factory->mx_create_dense_block(ctx_, &b, term.block_order), 0);
  GBlockTotals totals;
  const double scale = noprofile ? residual : 1.0;
  const bool absolute = noprofile && !residual_scales_g;
  EXPECT_EQ(form_invert_g_block_objects(layout_, theta_.data(), blocks_.data(), 1e-12, true,
                                        absolute ? 1.0 : scale,
                                        &totals).code, GBlockCode::ok);

  // C of the model whose G is the parameter block divided by the residual scale.
  Dense g = full_g(term, theta_);
  // Matches the scale handed to the block objects, except in the absolute form, where the blocks
  // get 1 and the system is rescaled below.
  for (double& v : g.a) v /= scale;
  const Dense z = full_z(term, data_, c.columns);
  HendersonSystem h = henderson_system(data_.x, z, g, data_.y);
  // Dividing the whole system by the residual turns W'W + (G / residual)^-1 into W'W / residual +
  // G^-1. With residual 2 and a variance of 3, the added term is 1 / 1.5 = 2/3 before the division
  // and 1/3 after it, the inverse of 3.
  if (absolute) {
    for (double& v : h.c.a) v /= residual;
    for (double& v : h.rhs) v /= residual;
    h.y_y /= residual;
  }
  const int p = data_.x.cols;
  const int order = h.c.rows;
  EXPECT_EQ(ctx_->factory->mx_create_sparse(ctx_, &c_, order), 0);
  c_->fixed_columns = p;
  for (int i = 0; i < order; ++i) {
    // Only the upper triangle is entered, and exact zeros are left out, so these elements fix the
    // pattern that load_data_part later writes on.
    for (int j = i; j < order; ++j) {
      if (h.c(i, j) != 0.0) {
        EXPECT_EQ(c_->methods->mx_add_element(c_, i, j, h.c(i, j), 1), 0);
      }
    }
  }
  EXPECT_EQ(c_->methods->mx_finish(c_, std::numeric_limits<double>::quiet_NaN()), 0);
  solution_.assign(static_cast<std::size_t>(order), 0.0);
  EXPECT_EQ(c_->methods->mx_solve(c_, h.rhs.data(), solution_.data(), 1), 0);
  double b_rhs = 0.0;
  for (int i = 0; i < order; ++i) b_rhs += solution_[i] * h.rhs[i];

  state_.work.p = p;
  state_.work.q = order - p;
  state_.work.pq = order;
  state_.work.noprofile = noprofile ? 1 : 0;
  state_.work.residual_scale = noprofile && residual_scales_g ? 1 : 0;
  // The profiled estimate divides by n - p, not by the order of C. With 4 subjects there are 22
  // observations, so y'y = 50 and b'rhs = 40 give 10 / 20 = 0.5.
  state_.results.residual_variance =
      noprofile ? residual : (h.y_y - b_rhs) / static_cast<double>(data_.y.size() - p);
  theta_[static_cast<std::size_t>(layout_.residual_index)] = state_.results.residual_variance;
  state_.results.obs_used = static_cast<std::int64_t>(data_.y.size());
  state_.results.rank_c = order;
  state_.results.fit_sums.b_rhs = b_rhs;
  state_.results.fit_sums.y_rinv_y = h.y_y;
  state_.work.residual_param_index = layout_.residual_index;
  // From here the state holds plain pointers into this object's members. The model must outlive
  // every use of the state, and the vectors must not be resized.
  state_.work.cov_layout = &layout_;
  state_.work.g_block_objects = blocks_.data();
  state_.work.mme_matrix = c_;
  state_.results.solution = solution_.data();
  state_.results.random_solution = solution_.data() + p;
  state_.work.covparm_work = theta_.data();
  state_.work.hold_flags = holds_.data();
  state_.options.singres = 1.110223024625157e-12;
}

RandomTermModel::~RandomTermModel() {
  // The context was created from the extension, so it is released first.
  if (ctx_ != nullptr) ctx_->factory->mx_release(ctx_, &ctx_);
  if (ext_ != nullptr) ext_->release(ext_);
}

void RandomTermModel::load_data_part() {
  const Dense z = full_z(layout_.terms[0], data_, case_.columns);
  const int n = static_cast<int>(data_.y.size());
  const int p = data_.x.cols;
  const int order = p + z.cols;
  Dense w(n, order);
  for (int r = 0; r < n; ++r) {
    for (int k = 0; k < p; ++k) w(r, k) = data_.x(r, k);
    for (int k = 0; k < z.cols; ++k) w(r, p + k) = z(r, k);
  }
  const Dense ww = multiply(transpose(w), w);
  for (int row = 0; row < c_->order; ++row) {
    // Walks the stored elements of each row, so only values change and the pattern stays as the
    // constructor built it.
    for (int at = c_->row_starts[row]; at < c_->row_starts[row + 1]; ++at) {
      c_->values[at] = ww(row, static_cast<int>(c_->column_indexes[at]));
    }
  }
  // The values were replaced directly, so a factor from the constructor's solve no longer belongs
  // to them.
  c_->state = qor::abi::kMatrixStateRefactor;
  rhs_.assign(static_cast<std::size_t>(order), 0.0);
  double y_y = 0.0;
  for (int r = 0; r < n; ++r) {
    y_y += data_.y[r] * data_.y[r];
    for (int k = 0; k < order; ++k) rhs_[static_cast<std::size_t>(k)] += w(r, k) * data_.y[r];
  }
  // rhs_ is a member so that this pointer stays valid after the return. The solution and b_rhs in
  // the state remain those of the constructor's system.
  state_.work.rhs = rhs_.data();
  state_.results.fit_sums.y_rinv_y = y_y;
}

double RandomTermModel::reference_objective(const std::vector<double>& theta) const {
  const CovTermLayout& term = layout_.terms[0];
  const Dense z = full_z(term, data_, case_.columns);
  Dense g = full_g(term, theta);
  const int n = static_cast<int>(data_.y.size());
  Dense r(n, n);
  if (noprofile_) {
    for (int i = 0; i < n; ++i) r(i, i) = theta[static_cast<std::size_t>(layout_.residual_index)];
    return textbook_reml(data_.x, z, g, r, data_.y).minus2_reml;
  }
  for (int i = 0; i < n; ++i) r(i, i) = 1.0;
  const double s2 = textbook_reml(data_.x, z, g, r, data_.y).profiled_sigma2;
  for (double& v : g.a) v *= s2;
  for (int i = 0; i < n; ++i) r(i, i) = s2;
  return textbook_reml(data_.x, z, g, r, data_.y).minus2_reml;
}

std::vector<double> finite_difference_gradient(const RandomTermModel& m, std::vector<double> theta,
                                               const std::vector<std::uint8_t>& holds) {
  std::vector<double> out;
  const bool profiled = m.state()->work.noprofile == 0;
  for (std::size_t k = 0; k < theta.size(); ++k) {
    if (holds[k] != 0) continue;
    // The profiled objective computes its own sigma^2, so this parameter gets no entry in the
    // result.
    if (profiled && static_cast<std::int32_t>(k) == m.layout().residual_index) continue;
    // The step is relative for large parameters and absolute for small ones: 0.5 gets 1e-5, 30
    // gets 3e-4.
    const double h = 1e-5 * std::max(1.0, std::fabs(theta[k]));
    const double keep = theta[k];
    theta[k] = keep + h;
    const double up = m.reference_objective(theta);
    theta[k] = keep - h;
    const double down = m.reference_objective(theta);
    // Restoring the saved value, rather than adding h back, keeps rounding out of the later
    // entries.
    theta[k] = keep;
    out.push_back((up - down) / (2.0 * h));
  }
  return out;
}
