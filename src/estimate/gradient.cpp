// Gradient of -2 restricted log likelihood with respect to the free covariance parameters,
// formed from the solved mixed-model equations: diagonal G terms read the diagonal of
// C-inverse and the random-effect solutions, dense G terms the packed matrix of their sums,
// the REPEATED structure its own section, and (NOPROFILE) the residual variance running sums.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/derivative_buffers.h"
#include "estimate/bridge.h"
#include "estimate/fit_steps.h"
#include "estimate/dense_term_gradient.h"
#include "estimate/likelihood_routines.h"
#include "estimate/parameter_units.h"
#include "state/parameter_block.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "numeric/vector_kernels.h"
#include "host/message_names.h"

namespace {

// Free parameters before position `k` of the parameter vector: the gradient row of k.
std::int32_t free_row(const GroupWork& work, std::int32_t k) {
  std::int32_t row = 0;
  for (std::int32_t i = 0; i < k; ++i) row += is_held(work, i) ? 0 : 1;
  return row;
}

// What every term adds to under NOPROFILE: the traces and quadratic forms in sigma^2 units.
struct ResidualSums {
  double trace = 0.0;
  double quadratic = 0.0;
};

struct GradientContext {
  const StepOptions& options;
  const GroupWork& work;
  const GroupResults& results;
  const double* theta;
  const double* u;         // random-effect solutions (relative to the random part)
  const double* cinv;      // diagonal of C-inverse, over all columns of C
  double* gradient;
  double s;                // 1 under NOPROFILE, else sigma^2
  double sp;               // current residual parameter
  ResidualSums sums;
  std::vector<double> smallest = {};  // per parameter: SINGRES in its columns' units (parameter_units.h)
};

// One (subject, group, effect or block) of a diagonal term: adds its contribution to the
// gradient row of parameter `k`. False on a variance at or below zero.
bool add_diagonal_columns(GradientContext& g, std::int64_t first_column, std::int32_t columns, std::int32_t k) {
  const GroupWork& work = g.work;
  const double v = g.theta[k];
  double tr = 0.0;
  for (std::int32_t c = 0; c < columns; ++c) tr += g.cinv[work.p + first_column + c];
  const double q = ddot_checked(g.u + first_column, g.u + first_column, columns);
  if (v <= 0.0) return false;
  // A variance below SINGRES in the units of its columns is at its floor: it adds nothing.
  if (v < g.smallest[static_cast<std::size_t>(k)]) return true;
  double tau = 0.0;
  if (work.noprofile) {
    const double f = work.residual_scale ? g.sp / v : 1.0 / v;
    tau = tr * f;
    g.sums.trace += tau;
    g.sums.quadratic += q * f;
  } else {
    tau = tr / v;
  }
  if (!is_held(work, k)) g.gradient[free_row(work, k)] += (columns - q / (g.s * v) - tau) / v;
  return true;
}

bool add_vc_term(GradientContext& g, const CovTermLayout& term) {
  for (std::int32_t subject = 0; subject < term.subject_count; ++subject) {
    for (std::int32_t group = 0; group < term.group_count; ++group) {
      std::int64_t column = random_column(term, 0, subject, group, 0);
      for (std::int32_t e = 0; e < term.effect_count; ++e) {
        const std::int32_t n_e = term.effect_columns[static_cast<std::size_t>(e)];
        const std::int32_t k = term_parameter(term, group, e);
        // A held variance at or below zero (a component fixed at zero) is passed over.
        if (!(is_held(g.work, k) && g.theta[k] <= 0.0) && !add_diagonal_columns(g, column, n_e, k)) return false;
        column += n_e;
      }
    }
  }
  return true;
}

bool add_toeplitz_term(GradientContext& g, const CovTermLayout& term) {
  for (std::int32_t subject = 0; subject < term.subject_count; ++subject) {
    for (std::int32_t group = 0; group < term.group_count; ++group) {
      const std::int32_t k = term_parameter(term, group, 0);
      if (is_held(g.work, k) && g.theta[k] <= 0.0) continue;
      if (!add_diagonal_columns(g, random_column(term, 0, subject, group, 0), term.block_order, k)) return false;
    }
  }
  return true;
}

// The packed sums A of a dense term, one t (t + 1) / 2 block per group (off-diagonal elements
// doubled), turned into the entries of every group's free parameters. False when a block is
// too large: the step is ended and the evaluation failed.
bool add_dense_term(GradientContext& g, const CovTermLayout& term, std::int32_t index) {
  const double m = 0.5 * term.block_order * (term.block_order + 1.0);
  if (m > 2147483647.0) {
    host_issue_message(kCatalog, msg::kTooManyBytes);
    end_step(kStatusParseFailed);
  }
  std::vector<double> a(static_cast<std::size_t>(dense_term_packed_size(term)) * static_cast<std::size_t>(term.group_count), 0.0);
  double trace = 0.0;
  double quadratic = 0.0;
  sum_g_block_gradient_terms(g.work, g.results, index, a.data(), &trace, &quadratic);
  if (g.work.noprofile) {
    g.sums.trace += trace;
    g.sums.quadratic += quadratic;
  }
  std::int32_t next = free_row(g.work, term.first_param);
  add_dense_term_gradient(g.work, index, a.data(), g.gradient, &next);
  return true;
}

void trace_start(const StepOptions& options, const GroupWork& work) {
  if (!options.lognote || work.cov_layout == nullptr || work.cov_layout->terms.empty()) return;
  const ParameterBlock* block = work.parameter_block;
  if (block != nullptr && block->running == 1) {
    host_issue_message(kCatalog, msg::kGradientAtIteration, static_cast<std::int64_t>(block->shown_iteration) + 1);
  } else {
    host_issue_message(kCatalog, msg::kGradientNote);
  }
}

}  // namespace

int compute_gradient(const FitContext& fit) {
  const ParameterBlock* block = fit.work.parameter_block;
  DerivativeBuffers* buffers = fit.work.derivative_buffers;
  const std::int32_t n_free = block != nullptr ? block->free_count : 0;
  if (buffers == nullptr || buffers->gradient == nullptr || n_free <= 0) return 0;
  for (std::int32_t i = 0; i < n_free; ++i) buffers->gradient[i] = 0.0;
  trace_start(fit.options, fit.work);
  if (fit.work.cov_layout == nullptr || fit.work.covparm_work == nullptr) return 0;
  const CovParameterLayout& layout = *fit.work.cov_layout;

  const std::int32_t residual = fit.work.residual_param_index;
  GradientContext g{fit.options,
                    fit.work,
                    fit.results,
                    fit.work.covparm_work,
                    fit.results.solution != nullptr ? fit.results.solution + fit.work.p : nullptr,
                    fit.results.c_inverse_diagonal,
                    buffers->gradient,
                    fit.work.noprofile ? 1.0 : fit.results.residual_variance,
                    residual >= 0 ? fit.work.covparm_work[residual] : fit.results.residual_variance,
                    {}};
  g.smallest.assign(static_cast<std::size_t>(std::max(fit.work.param_count, layout.total)), 1.0);
  covariance_parameter_units(fit.options, fit.work, fit.results, g.smallest);
  for (double& smallest : g.smallest) smallest = fit.options.singres / smallest;

  if (g.u == nullptr && !layout.terms.empty()) return 0;
  for (std::size_t r = 0; r < layout.terms.size(); ++r) {
    const CovTermLayout& term = layout.terms[r];
    const auto index = static_cast<std::int32_t>(r);
    bool ok = true;
    switch (term.cov_type) {
      case kCovVc:
        ok = add_vc_term(g, term);
        break;
      case kCovToep:
        ok = term.params_per_group == 1 ? add_toeplitz_term(g, term) : add_dense_term(g, term, index);
        break;
      case kCovCs:
      case kCovUc:
      case kCovAr:
      case kCovCsh:
      case kCovUch:
      case kCovUn:
      case kCovChol:
        if (term.relative_factor) {
          std::int32_t next = free_row(g.work, term.first_param);
          add_relative_factor_gradient(g.work, g.results, index, g.gradient, &next);
        } else {
          ok = add_dense_term(g, term, index);
        }
        break;
      default:
        break;
    }
    if (!ok) return kEvaluationGradientFailed;
  }

  if (fit.options.repeated_statement != nullptr) {
    std::int32_t next = free_row(fit.work, layout.random_count);
    add_repeated_gradient(fit, &next);
  } else if (fit.work.noprofile && residual >= 0 && !is_held(fit.work, residual)) {
    const double n_minus_rank = static_cast<double>(fit.results.obs_used - static_cast<std::int64_t>(fit.results.rank_c));
    const double residual_ss = fit.results.fit_sums.y_p_y - g.sums.quadratic;
    g.gradient[free_row(fit.work, residual)] = (n_minus_rank + g.sums.trace - residual_ss / g.sp) / g.sp;
  }
  return 0;
}
