// Dense variance-component problems on a procedure state (see vc_problem.h).
#include "vc_problem.h"

#include <gtest/gtest.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "estimate/equation_solve.h"
#include "estimate/reml_objective.h"
#include "mme/cov_layout_state.h"
#include "mme/spill_record.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {

// A fixed pseudo-random sequence (the data only need to be irregular, not random).
struct Sequence {
  unsigned long long s = 12345;
  double next() {
    // Unsigned arithmetic wraps modulo 2^64, which is well defined, so the sequence is the same on
    // each platform with a 64-bit unsigned long long.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift keeps the upper 53 bits, as many as a double holds exactly; dividing by 2^53 gives
    // a value from 0 up to but not including 1.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Levels per observation: level of each observation among `levels`, unbalanced.
std::vector<int> unbalanced_levels(int n, int levels, Sequence& r) {
  std::vector<int> out(n);
  // The first observations take one level each, so with n >= levels no level is empty and no
  // column of Z is zero. The rest are drawn; as next() stays below 1, the largest level is levels
  // - 1.
  for (int i = 0; i < n; ++i) out[i] = i < levels ? i : static_cast<int>(r.next() * levels);
  return out;
}

// Loads the upper triangle, diagonal included, of a symmetric matrix. Off-diagonal zeros are left
// out, but a diagonal element is added even when it is 0, so each row has its diagonal entry.
AbiMatrix* load_sparse(qor::abi::MatrixContext* ctx, const Dense& c, int fixed) {
  AbiMatrix* m = nullptr;
  EXPECT_EQ(ctx->factory->mx_create_sparse(ctx, &m, c.rows), 0);
  m->fixed_columns = fixed;
  for (int i = 0; i < c.rows; ++i)
    for (int j = i; j < c.cols; ++j)
      if (c(i, j) != 0.0 || i == j) { EXPECT_EQ(m->methods->mx_add_element(m, i, j, c(i, j), 1), 0); }
  EXPECT_EQ(m->methods->mx_finish(m, 0.0), 0);
  return m;
}

// Parameter of each random column.
Dense negated(Dense d) {
  for (double& v : d.a) v = -v;
  return d;
}

// Maps each column of Z to the index of its variance. The order of the loops, subject, effect,
// column, must match the way vc_data lays out Z: two effects of one column over six subjects give
// 0,1,0,1,..., and crossed terms of 6 and 4 columns give six 0s and four 1s. Subjects share their
// parameters, so the first index advances by the number of effects alone.
std::vector<int> column_parameters(const VcData& d) {
  std::vector<int> out;
  int first = 0;
  for (const VcTerm& t : d.terms) {
    for (int s = 0; s < t.subject_count; ++s)
      for (std::size_t e = 0; e < t.effect_columns.size(); ++e)
        for (int c = 0; c < t.effect_columns[e]; ++c) out.push_back(first + static_cast<int>(e));
    first += static_cast<int>(t.effect_columns.size());
  }
  return out;
}

}  // namespace

VcData one_way_problem(const OneWayData& data) {
  int levels = 0;
  // Group numbers count from 1, so the largest is the number of columns of Z and the column index
  // is the number less 1.
  for (int g : data.group) levels = std::max(levels, g);
  const int n = static_cast<int>(data.y.size());
  VcData d;
  d.x = Dense(n, 1);
  d.z = Dense(n, levels);
  for (int i = 0; i < n; ++i) {
    d.x(i, 0) = 1;
    d.z(i, data.group[static_cast<std::size_t>(i)] - 1) = 1;
  }
  d.y = data.y;
  d.terms = {VcTerm{{levels}, 1}};
  return d;
}

// Builds the named data set; a name other than oneway or crossed gives the subjects data. The
// order of the draws is part of the data: one more draw changes the values after it. Weights are
// drawn last, so the weighted and unweighted forms share x, Z and y.
VcData vc_data(const std::string& name, bool weighted) {
  Sequence r;
  VcData d;
  int n = 0;
  if (name == "oneway") {
    n = 40;
    const auto a = unbalanced_levels(n, 7, r);
    d.x = Dense(n, 2);
    d.z = Dense(n, 7);
    for (int i = 0; i < n; ++i) {
      d.x(i, 0) = 1;
      d.x(i, 1) = r.next() * 4;
      d.z(i, a[i]) = 1;
      // The group effect repeats with period 3: levels 0 to 6 get 0, 1.5, 3, 0, 1.5, 3, 0. The
      // noise lies from 0 to 2, its mean adding to the intercept.
      d.y.push_back(2 + 0.5 * d.x(i, 1) + 1.5 * (a[i] % 3) + 2 * r.next());
    }
    d.terms = {VcTerm{{7}, 1}};
  } else if (name == "crossed") {
    n = 48;
    const auto a = unbalanced_levels(n, 6, r);
    const auto b = unbalanced_levels(n, 4, r);
    d.x = Dense(n, 2);
    d.z = Dense(n, 10);
    for (int i = 0; i < n; ++i) {
      d.x(i, 0) = 1;
      d.x(i, 1) = r.next() * 3;
      d.z(i, a[i]) = 1;
      // The second factor's four columns follow the six of the first, in the order of the terms
      // below.
      d.z(i, 6 + b[i]) = 1;
      d.y.push_back(1 + d.x(i, 1) + 1.2 * (a[i] % 4) - 0.8 * (b[i] % 3) + 1.5 * r.next());
    }
    d.terms = {VcTerm{{6}, 1}, VcTerm{{4}, 1}};
  } else {  // "subjects": intercept and slope of x per subject, two VC effects, SUBJECT=
    n = 45;
    const int subjects = 6;
    const auto s = unbalanced_levels(n, subjects, r);
    d.x = Dense(n, 2);
    d.z = Dense(n, 2 * subjects);
    for (int i = 0; i < n; ++i) {
      const double x = r.next() * 4 - 2;
      d.x(i, 0) = 1;
      d.x(i, 1) = x;
      // Intercept and slope of a subject sit side by side, subject 2 in columns 4 and 5, as
      // column_parameters expects.
      d.z(i, 2 * s[i]) = 1;
      d.z(i, 2 * s[i] + 1) = x;
      d.y.push_back(3 + x + 0.9 * (s[i] % 3) + 0.4 * x * ((s[i] % 2) - 0.5) + 1.2 * r.next());
    }
    d.terms = {VcTerm{{1, 1}, subjects}};
  }
  if (weighted)
    for (int i = 0; i < n; ++i) d.w.push_back(0.5 + 2 * r.next());
  return d;
}

// Lays out the parameters and points a zeroed ProcState at storage owned by this object. The state
// keeps bare addresses of the vectors, the layout and the blocks, so the vectors are sized here
// once and later written in place; resizing one would leave the state with a stale pointer. The
// matrices are not built until evaluate runs.
VcProblem::VcProblem(const VcData& d, bool noprofile) : data(d), state_(std::make_unique<ProcState>()) {
  std::memset(state_.get(), 0, sizeof(ProcState));
  std::vector<CovTermRequest> requests;
  for (const VcTerm& t : data.terms) {
    CovTermRequest r;
    r.effect_columns = t.effect_columns;
    for (std::size_t e = 0; e < t.effect_columns.size(); ++e) r.effect_names.push_back("e" + std::to_string(e));
    r.subject_count = t.subject_count;
    requests.push_back(r);
  }
  EXPECT_EQ(lay_out_cov_parameters(requests, nullptr, noprofile, false, &layout_), LayoutStatus::ok);
  ProcState& s = *state_;
  store_cov_parameter_counts(s.work, layout_);
  s.work.cov_layout = &layout_;
  s.work.noprofile = noprofile ? 1 : 0;
  s.work.residual_scale = 1;
  s.options.singres = 1.110223024625157e-12;
  s.options.singular = 1.110223024625157e-12;
  s.work.p = data.x.cols;
  s.work.q = data.z.cols;
  s.work.pq = s.work.p + s.work.q;
  s.work.order_c = s.work.pq;
  s.results.obs_used = data.x.rows;
  s.work.spill_records = data.x.rows;
  s.results.rank_x = data.x.cols;
  s.work.usable_count = s.work.rank_r = data.x.rows;
  s.options.weight_given = data.w.empty() ? 0 : 1;
  theta_.assign(static_cast<std::size_t>(layout_.total), 0.0);
  held_.assign(static_cast<std::size_t>(layout_.total), 0);
  solution_.assign(static_cast<std::size_t>(s.work.pq), 0.0);
  rhs_.assign(static_cast<std::size_t>(s.work.pq), 0.0);
  diagonal_.assign(static_cast<std::size_t>(s.work.pq), 0.0);
  free_values_.assign(static_cast<std::size_t>(layout_.total), 0.0);
  s.work.covparm_work = theta_.data();
  s.work.hold_flags = held_.data();
  s.results.solution = solution_.data();
  // Random solutions share the vector with the fixed ones and start after the p fixed columns.
  s.results.random_solution = solution_.data() + s.work.p;
  s.work.rhs = rhs_.data();
  s.results.c_inverse_diagonal = diagonal_.data();
  block_.free_count = layout_.derivative_count;
  block_.free_values = free_values_.data();
  block_.running = 0;
  s.work.parameter_block = &block_;
  gradient_.assign(static_cast<std::size_t>(layout_.total), 0.0);
  // Packed lower triangle: 3 parameters need 6 elements.
  ai_.assign(static_cast<std::size_t>(layout_.total * (layout_.total + 1) / 2), 0.0);
  buffers_.gradient = gradient_.data();
  buffers_.ai_matrix = ai_.data();
  s.work.derivative_buffers = &buffers_;
  s.work.spill_files = &files_;
  extension_ = qor_matrix_extension_create();
  EXPECT_NE(extension_, nullptr);
  EXPECT_EQ(qor::abi::matrix_create_context(extension_, &context_), 0);
  s.work.matrix_context = context_;
}

// The context was created from the extension, so it is released first.
VcProblem::~VcProblem() {
  close_spill_files(state_.get()->work);
  context_->factory->mx_release(context_, &context_);
  extension_->release(extension_);
}

// Call once for each parameter to hold: a repeated call would lower the free count again.
void VcProblem::hold(int k) {
  held_[static_cast<std::size_t>(k)] = 1;
  state_->work.held_count += 1;
  block_.free_count -= 1;
}

// Builds the mixed-model equations for the given variances relative to sigma^2, one per random
// parameter. They must be positive, since their reciprocals go on the diagonal.
void VcProblem::assemble(const std::vector<double>& relative) {
  ProcState& s = *state_;
  const int p = data.x.cols, q = data.z.cols, n = data.x.rows;
  Dense wd(n, p + q);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) wd(i, j) = data.x(i, j);
    for (int j = 0; j < q; ++j) wd(i, p + j) = data.z(i, j);
  }
  Dense c(p + q, p + q);
  // Z'WZ is copied before the reciprocal variances are added to the diagonal of C, so zz_matrix
  // stays free of the parameters.
  Dense zz(q, q);
  std::fill(rhs_.begin(), rhs_.end(), 0.0);
  double yy = 0.0, log_weights = 0.0;
  for (int i = 0; i < n; ++i) {
    const double w = data.w.empty() ? 1.0 : data.w[i];
    for (int a = 0; a < p + q; ++a) {
      rhs_[a] += w * wd(i, a) * data.y[i];
      for (int b = 0; b < p + q; ++b) c(a, b) += w * wd(i, a) * wd(i, b);
    }
    yy += w * data.y[i] * data.y[i];
    log_weights += std::log(w);
  }
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) zz(a, b) = c(p + a, p + b);
  const std::vector<int> params = column_parameters(data);
  for (int j = 0; j < q; ++j) c(p + j, p + j) += 1.0 / relative[params[j]];
  // evaluate runs repeatedly on one problem, so the matrices of the previous call are freed before
  // new ones take their place.
  if (c_ != nullptr) c_->methods->mx_free(c_);
  if (zz_ != nullptr) zz_->methods->mx_free(zz_);
  c_ = load_sparse(context_, c, p);
  zz_ = load_sparse(context_, zz, 0);
  s.work.mme_matrix = c_;
  s.work.zz_matrix = zz_;
  s.results.fit_sums.y_rinv_y = yy;
  s.results.fit_sums.sum_log_weights = log_weights;
  s.work.rank_g = q;
}

// Sets the parameters, solves the equations and returns the criterion, leaving the state ready for
// a fit step. With NOPROFILE theta holds absolute variances: {2, 3, 4} on the crossed data gives
// relative variances 0.5 and 0.75. Profiled, theta holds ratios, the residual entry may be left
// out, and sigma^2 comes from the solution. The order matters: the profiled variance needs the
// solved equations, and the objective is computed after the variance is stored.
double VcProblem::evaluate(const std::vector<double>& theta) {
  ProcState& s = *state_;
  for (std::size_t k = 0; k < theta.size(); ++k) theta_[k] = theta[k];
  const int residual = layout_.residual_index;
  const double sigma2 = s.work.noprofile ? theta_[static_cast<std::size_t>(residual)] : 1.0;
  std::vector<double> relative(static_cast<std::size_t>(layout_.random_count));
  double logdet_g = 0.0;
  const std::vector<int> params = column_parameters(data);
  for (int k = 0; k < layout_.random_count; ++k) relative[k] = theta_[k] / sigma2;
  // One logarithm per column of Z, in the scale of theta: the crossed data with variances 2 and 3
  // give 6*log(2) + 4*log(3).
  for (int param : params) logdet_g += std::log(theta_[static_cast<std::size_t>(param)]);
  assemble(relative);
  s.results.fit_sums.logdet_g = logdet_g;
  solve_equations(s.fit_context());
  EXPECT_EQ(write_inverse_diagonal(s.fit_context()), 0);
  if (!s.work.noprofile) {
    s.results.residual_variance = profiled_residual_variance(s.results);
    theta_[static_cast<std::size_t>(residual)] = s.results.residual_variance;
  } else {
    s.results.residual_variance = sigma2;
  }
  compute_objective(s.fit_context());
  return s.results.fit_sums.minus2_loglik;
}

// Writes one record per observation with the nonzero columns of X and Z in ascending order. Behind
// the indexes go the number of fixed entries and -1, behind the values y and the weight; entries
// counts the nonzeros alone. With subject 2 and x = 1.5 the indexes are 0, 1, 6, 7, 2, -1 and
// entries is 4. The function returns void because the ASSERT macros need that.
void VcProblem::write_spill_file() {
  ASSERT_EQ(open_spill_file(&files_.usable_file, kSpillKindUsable), 0);
  const int p = data.x.cols, q = data.z.cols;
  for (int i = 0; i < data.x.rows; ++i) {
    std::vector<std::int32_t> indexes;
    std::vector<double> values;
    for (int j = 0; j < p + q; ++j) {
      const double v = j < p ? data.x(i, j) : data.z(i, j - p);
      if (v == 0.0) continue;
      indexes.push_back(j);
      values.push_back(v);
    }
    int fixed = 0;
    for (int j : indexes) fixed += j < p ? 1 : 0;
    const auto entries = static_cast<std::int32_t>(indexes.size());
    indexes.push_back(fixed);
    indexes.push_back(-1);
    values.push_back(data.y[i]);
    values.push_back(data.w.empty() ? 1.0 : data.w[i]);
    ASSERT_EQ(write_spill_record(files_.usable_file, kSpillUsable, entries, indexes.data(), values.data()), 0);
  }
}

// Computes the average information from n by n matrices, without the sparse equations, as a
// reference value. It reads theta_ and the residual variance, so evaluate or a fit must have run.
// The result is the packed lower triangle over the parameters that are not held, without a factor
// 1/2.
std::vector<double> VcProblem::dense_average_information() const {
  const ProcState& s = *state_;
  const int n = data.x.rows;
  const double sigma2 = s.results.residual_variance;
  const std::vector<int> params = column_parameters(data);
  // V in absolute units.
  Dense g(data.z.cols, data.z.cols);
  for (int j = 0; j < data.z.cols; ++j) {
    const double v = theta_[static_cast<std::size_t>(params[j])];
    g(j, j) = s.work.noprofile ? v : v * sigma2;
  }
  Dense v = multiply(multiply(data.z, g), transpose(data.z));
  for (int i = 0; i < n; ++i) v(i, i) += sigma2 / (data.w.empty() ? 1.0 : data.w[i]);
  const Dense vi = invert_spd(v).inverse;
  const Dense xt_vi = multiply(transpose(data.x), vi);
  const Dense m = invert_spd(multiply(xt_vi, data.x)).inverse;
  // P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1, which removes the fixed effects: P X = 0.
  Dense pm = add(vi, negated(multiply(multiply(transpose(xt_vi), m), xt_vi)));
  Dense y(n, 1);
  for (int i = 0; i < n; ++i) y(i, 0) = data.y[i];
  const Dense py = multiply(pm, y);
  // Working vectors V_i P y of the free parameters; profiled, also the residual variance's
  // (V = sigma^2 H, dV/dsigma^2 = H = V / sigma^2).
  std::vector<Dense> work;
  for (int k = 0; k < layout_.derivative_count; ++k) {
    if (held_[static_cast<std::size_t>(k)]) continue;
    Dense dv(n, n);
    if (k == layout_.residual_index) {
      for (int i = 0; i < n; ++i) dv(i, i) = 1.0 / (data.w.empty() ? 1.0 : data.w[i]);
    } else {
      for (int j = 0; j < data.z.cols; ++j) {
        if (params[j] != k) continue;
        // Adds z_j z_j' for each column of this parameter. Profiled, the parameter is a ratio and
        // V contains ratio * sigma^2, so the derivative carries the factor sigma^2.
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) dv(a, b) += data.z(a, j) * data.z(b, j) * (s.work.noprofile ? 1.0 : sigma2);
      }
    }
    work.push_back(multiply(dv, py));
  }
  // Counted before the extra vector for sigma^2 is added, so index free is that vector's place in
  // info.
  const std::size_t free = work.size();
  if (!s.work.noprofile) {
    Dense h = v;
    for (double& e : h.a) e /= sigma2;
    work.push_back(multiply(h, py));
  }
  std::vector<std::vector<double>> info(work.size(), std::vector<double>(work.size()));
  for (std::size_t i = 0; i < work.size(); ++i) {
    const Dense pv = multiply(pm, work[i]);
    for (std::size_t j = 0; j < work.size(); ++j) {
      // Element (i,j) is the product of working vector j with P times working vector i.
      for (int a = 0; a < n; ++a) info[i][j] += work[j](a, 0) * pv(a, 0);
    }
  }
  std::vector<double> out;
  for (std::size_t i = 0; i < free; ++i) {
    // Eliminating sigma^2 subtracts its share: with info[i][i] = 5, info[i][free] = 2 and
    // info[free][free] = 4, the element becomes 5 - 2*2/4 = 4.
    for (std::size_t j = 0; j <= i; ++j) {
      // Profiled: the Schur complement of the residual variance's row.
      out.push_back(s.work.noprofile ? info[i][j] : info[i][j] - info[i][free] * info[j][free] / info[free][free]);
    }
  }
  return out;
}
