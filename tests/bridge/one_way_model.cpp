// The dense one-way model (see one_way_model.h): Gauss-Jordan inverse and Cholesky
// log-determinant of H, the projection P and the REML derivatives of the test.
#include "one_way_model.h"

#include <cmath>
#include <numbers>

#include "state/proc_state.h"

namespace {

// Evaluates the test likelihood through plain function pointers, which carry no model argument, so
// each callback that needs the model reaches it through this pointer. The constructor sets it and
// the destructor clears it, so one model serves at a time. solve_dense must run first at a new
// parameter point: it fills the dense quantities that objective, gradient and average_information
// then read without recomputing them. Those three also need the residual variance, which
// solve_dense does not store. The result fields on the model let a test choose the return codes.
OneWayModel* g_model = nullptr;

using Matrix = std::vector<double>;

// Inverse and log-determinant of a symmetric positive definite n x n matrix.
Matrix invert(Matrix a, int n, double* logdet) {
  Matrix inv(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  *logdet = 0.0;
  // Gauss-Jordan without row exchanges, which a positive definite matrix permits because its
  // pivots stay positive. The determinant is the product of the pivots: for rows (2, 1) and (1, 2)
  // they are 2 and 1.5, so logdet is log 3.
  for (int c = 0; c < n; ++c) {
    // Copied before the row is scaled, because the division turns this very element into 1 at j ==
    // c.
    const double pivot = a[c * n + c];
    *logdet += std::log(pivot);
    for (int j = 0; j < n; ++j) {
      a[c * n + j] /= pivot;
      inv[c * n + j] /= pivot;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      // Held in a local because the element becomes 0 at j == c, while later columns still need
      // the old factor.
      const double f = a[r * n + c];
      for (int j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

// (gamma, s2) of a parameter vector: profiled, s2 comes from the state after the solve.
double ratio_of(const GroupWork& work) {
  // Under noprofile the vector holds both variances, so (2, 4) gives gamma 0.5; otherwise position
  // 0 is already the ratio.
  const double* v = work.covparm_work;
  return work.noprofile ? v[0] / v[1] : v[0];
}

// In the profiled case the caller must have stored residual_variance between the solve and the
// objective or derivatives, or they use a stale value.
double residual_of(const GroupWork& work, const GroupResults& results) {
  return work.noprofile ? work.covparm_work[1] : results.residual_variance;
}

int form_g(const FitContext&, int) { return g_model->g_blocks_result; }
int build(const FitContext&, int) { return 0; }
int update(const FitContext&) { return 0; }
int inverse_diagonal(const FitContext&) { return g_model->inverse_diagonal_result; }

int solve_dense(const FitContext& fit) {
  g_model->solve(fit.work);
  fit.results.fit_sums.y_p_y = g_model->y_p_y;
  // The design is a single column of ones, hence rank 1 and the n - 1 degrees of freedom in
  // objective.
  fit.results.rank_x = 1;
  fit.results.obs_used = g_model->n();
  return 0;
}

void objective(const FitContext& fit) {
  const OneWayModel& m = *g_model;
  const double s2 = residual_of(fit.work, fit.results);
  const double df = m.n() - 1;
  // log|V| contributes N log s2 and the log-determinant of X'V^-1 X takes one log s2 away, which
  // leaves the factor N - 1 with both determinants kept on the H scale.
  fit.results.fit_sums.minus2_loglik =
      df * std::log(2 * std::numbers::pi * s2) + m.logdet_h + m.logdet_xhx + m.y_p_y / s2;
  if (m.nan_objective) fit.results.fit_sums.minus2_loglik = std::nan("");
}

// d(-2 log L_R) = tr(P_V dV) - y'P_V dV P_V y; profiled (H scale): dV = ZZ' and P_V = P / s2
// with s2 held at its profiled value.
int gradient(const FitContext& fit) {
  const OneWayModel& m = *g_model;
  double* g = fit.work.derivative_buffers->gradient;
  const double s2 = residual_of(fit.work, fit.results);
  if (!fit.work.noprofile) {
    // Holding s2 fixed loses nothing: at s2 = y'Py/(N-1) the derivative of (N-1) log(y'Py) is the
    // same -ypdpy / s2.
    g[0] = m.trace_pd - m.ypdpy / s2;
  } else {
    // V = s_a ZZ' + s2 I: P_V = P / s2.
    double trace_p = 0;
    for (int i = 0; i < m.n(); ++i) trace_p += m.p[i * m.n() + i];
    double ypy_v = 0;
    for (int i = 0; i < m.n(); ++i) ypy_v += m.p_y[i] * m.p_y[i];
    g[0] = m.trace_pd / s2 - m.ypdpy / (s2 * s2);
    // For sigma^2 the derivative dV is the identity, so the trace is that of P itself and the
    // quadratic form is the squared length of P y.
    g[1] = trace_p / s2 - ypy_v / (s2 * s2);
  }
  return m.gradient_result;
}

// Average information y'P_V dV_i P_V dV_j P_V y.
int average_information(const FitContext& fit) {
  const OneWayModel& m = *g_model;
  double* ai = fit.work.derivative_buffers->ai_matrix;
  const double s2 = residual_of(fit.work, fit.results);
  if (!fit.work.noprofile) {
    // With V = s2 H the derivative by gamma is s2 ZZ', so two such factors over three of P / s2
    // leave a single division by s2.
    ai[0] = m.ypdpdpy / s2;
  } else {
    const int n = m.n();
    std::vector<double> p_dpy(n, 0.0), p_py(n, 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        p_dpy[i] += m.p[i * n + j] * m.d_p_y[j];
        p_py[i] += m.p[i * n + j] * m.p_y[j];
      }
    }
    double aa = 0, ae = 0, ee = 0;
    for (int i = 0; i < n; ++i) {
      aa += m.d_p_y[i] * p_dpy[i];
      ae += m.d_p_y[i] * p_py[i];
      ee += m.p_y[i] * p_py[i];
    }
    const double s6 = s2 * s2 * s2;
    // Three factors P / s2 give the cube of s2. The symmetric 2 x 2 matrix is stored as its lower
    // triangle by rows: (0,0), (1,0), (1,1).
    ai[0] = aa / s6;
    ai[1] = ae / s6;
    ai[2] = ee / s6;
  }
  return m.ai_result;
}

int layouts(const GroupWork&, const CovarianceTermLayout** terms) {
  *terms = g_model->terms.data();
  // The caller gets a pointer into the model's own vector, so it stays good only until terms is
  // resized or the model is destroyed.
  return static_cast<int>(g_model->terms.size());
}

}  // namespace

// Both the data and the table are held by reference or address, so the data set must outlive the
// model. The table entries are positional and must follow the member order of LikelihoodRoutines.
OneWayModel::OneWayModel(const OneWayData& d) : data(d) {
  table_ = {&form_g, &build, &update, &solve_dense, &inverse_diagonal, &objective, &gradient, &average_information, &layouts};
  g_model = this;
  set_likelihood_routines(&table_);
}

OneWayModel::~OneWayModel() {
  set_likelihood_routines(nullptr);
  g_model = nullptr;
}

void OneWayModel::solve(const GroupWork& work) {
  ++solves;
  last_point.assign(work.covparm_work, work.covparm_work + work.optimized_param_count);
  const int count = n();
  const double gamma = ratio_of(work);
  Matrix h(static_cast<std::size_t>(count) * count, 0.0);
  Matrix zz(static_cast<std::size_t>(count) * count, 0.0);
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      zz[i * count + j] = data.group[i] == data.group[j] ? 1.0 : 0.0;
      // With gamma 0.5 and groups 1, 1, 2 the rows of H are (1.5, 0.5, 0), (0.5, 1.5, 0) and (0,
      // 0, 1), so logdet_h is log 2.
      h[i * count + j] = (i == j ? 1.0 : 0.0) + gamma * zz[i * count + j];
    }
  }
  const Matrix hi = invert(h, count, &logdet_h);
  std::vector<double> hi1(count, 0.0);
  double xhx = 0;
  for (int i = 0; i < count; ++i) {
    // Row sums of the inverse are H^-1 1, and their total is 1'H^-1 1. In the example above they
    // are 0.5, 0.5 and 1, so xhx is 2.
    for (int j = 0; j < count; ++j) hi1[i] += hi[i * count + j];
    xhx += hi1[i];
  }
  logdet_xhx = std::log(xhx);
  p.assign(static_cast<std::size_t>(count) * count, 0.0);
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) p[i * count + j] = hi[i * count + j] - hi1[i] * hi1[j] / xhx;
  }
  // assign resets the vector to zero; the sums below would otherwise build on the previous solve.
  p_y.assign(count, 0.0);
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) p_y[i] += p[i * count + j] * data.y[j];
  }
  y_p_y = 0;
  for (int i = 0; i < count; ++i) y_p_y += data.y[i] * p_y[i];
  d_p_y.assign(count, 0.0);
  trace_pd = 0;
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      d_p_y[i] += zz[i * count + j] * p_y[j];
      trace_pd += p[i * count + j] * zz[j * count + i];
    }
  }
  ypdpy = 0;
  for (int i = 0; i < count; ++i) ypdpy += p_y[i] * d_p_y[i];
  ypdpdpy = 0;
  for (int i = 0; i < count; ++i) {
    double pdpy = 0;
    for (int j = 0; j < count; ++j) pdpy += p[i * count + j] * d_p_y[j];
    ypdpdpy += d_p_y[i] * pdpy;
  }
}
