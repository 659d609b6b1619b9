// Dense G-term gradient sums: for each group g of a RANDOM term with a dense block G0_g,
//   A_g = S G0i_g - G0i_g (sum_s C-inverse_{s,g} + sum_s u_{s,g} u_{s,g}') G0i_g,
// in the current covariance scale, off-diagonal elements doubled, so that the derivative of
// the objective by a parameter of group g is the packed dot product of A_g with dG0_g. The
// subject blocks of C-inverse come from one selected inversion of C; a block that C does not
// store whole is solved column by column instead.
#include "estimate/dense_term_gradient.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "numeric/packed_index.h"
#include "state/proc_state.h"
#include "mme/equation_inverse_entries.h"
#include "estimate/fit_steps.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "qor/abi/matrix_extension.h"
#include "mme/banded_factor.h"
#include "host/message_names.h"

namespace {

using AbiMatrix = qor::abi::MatrixObject;
constexpr double kInt32Max = 2147483647.0;
constexpr double kByteLimit = 1.8446744073709552e19;

// Full symmetric t x t by rows.
struct SquareBlock {
  std::int32_t t = 0;
  std::vector<double> v;
  explicit SquareBlock(std::int32_t n) : t(n), v(static_cast<std::size_t>(n) * n, 0.0) {}
  double& at(std::int32_t i, std::int32_t j) { return v[static_cast<std::size_t>(i) * t + j]; }
  double at(std::int32_t i, std::int32_t j) const { return v[static_cast<std::size_t>(i) * t + j]; }
};

std::size_t packed_index(std::int32_t i, std::int32_t j) {
  return packed_lower_index(i, j);
}

SquareBlock unpack(const double* packed, std::int32_t t) {
  SquareBlock out(t);
  for (std::int32_t i = 0; i < t; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) out.at(i, j) = out.at(j, i) = packed[packed_index(i, j)];
  }
  return out;
}

// The object of (term, group): G blocks run term by term, group by group.
AbiMatrix* g_block_object(const GroupWork& work, std::int32_t term_index, std::int32_t g) {
  std::int32_t index = 0;
  for (std::int32_t k = 0; k < term_index; ++k) index += work.cov_layout->terms[k].group_count;
  return work.g_block_objects[index + g];
}

// Adds the C-inverse block of (s, g) to p: from the selected inverse when C stores every
// element of the block, else by one unit solve per block column. 0 or the extension's code.
std::int32_t add_subject_block(AbiMatrix* c, const EquationInverseEntries& inverse,
                               const std::vector<std::int32_t>& cols, SquareBlock& p,
                               std::vector<double>& e, std::vector<double>& x) {
  const std::int32_t t = p.t;
  bool whole = true;
  for (std::int32_t k = 0; k < t && whole; ++k) {
    for (std::int32_t l = 0; l <= k && whole; ++l) whole = inverse.find(cols[k], cols[l]) != nullptr;
  }
  if (whole) {
    for (std::int32_t k = 0; k < t; ++k) {
      for (std::int32_t l = 0; l <= k; ++l) p.at(k, l) += *inverse.find(cols[k], cols[l]);
    }
    return 0;
  }
  for (std::int32_t k = 0; k < t; ++k) {
    if (std::int32_t rc = solve_inverse_column(c, cols[k], e, x)) return rc;
    for (std::int32_t l = 0; l <= k; ++l) p.at(k, l) += x[static_cast<std::size_t>(cols[l])];
  }
  return 0;
}

// Sum over the packed lower triangle of a(i, j) b(i, j), off-diagonal products twice.
double trace_of_product(const SquareBlock& a, const SquareBlock& b) {
  double s = 0.0;
  for (std::int32_t i = 0; i < a.t; ++i) {
    s += a.at(i, i) * b.at(i, i);
    for (std::int32_t j = 0; j < i; ++j) s += 2.0 * a.at(i, j) * b.at(i, j);
  }
  return s;
}

// A of one group into `out` (packed, off-diagonal doubled); adds the NOPROFILE traces.
std::int32_t sum_group(const GroupWork& work, const GroupResults& results, const CovTermLayout& term,
                       std::int32_t term_index, std::int32_t g, const EquationInverseEntries& inverse, double* out,
                       double* trace_t, double* quad_q) {
  const std::int32_t t = term.block_order;
  const AbiMatrix* block = g_block_object(work, term_index, g);
  if (block == nullptr || block->kind != qor::abi::kMatrixDense || block->order != t || block->values == nullptr) {
    return qor::abi::kMatrixMissing;
  }
  AbiMatrix* c = work.mme_matrix;
  SquareBlock p(t), u(t);
  std::vector<std::int32_t> cols(static_cast<std::size_t>(t));
  std::vector<double> e, x;
  const double* sol = results.random_solution;
  for (std::int32_t s = 0; s < term.subject_count; ++s) {
    for (std::int32_t k = 0; k < t; ++k) {
      cols[k] = static_cast<std::int32_t>(random_column(term, work.p, s, g, k));
    }
    if (std::int32_t rc = add_subject_block(c, inverse, cols, p, e, x)) return rc;
    for (std::int32_t k = 0; k < t; ++k) {
      for (std::int32_t l = 0; l <= k; ++l) {
        u.at(k, l) += sol[cols[k] - work.p] * sol[cols[l] - work.p];
      }
    }
  }
  for (std::int32_t k = 0; k < t; ++k) {
    for (std::int32_t l = 0; l < k; ++l) {
      p.at(l, k) = p.at(k, l);
      u.at(l, k) = u.at(k, l);
    }
  }

  const bool noprofile = work.noprofile != 0;
  const bool scaled = noprofile && work.residual_scale != 0;
  const std::int32_t residual = work.cov_layout->residual_index;
  const double sp = noprofile ? (residual >= 0 ? work.covparm_work[residual] : 1.0) : results.residual_variance;
  if (scaled) {
    for (double& v : p.v) v *= sp;
  } else if (!noprofile) {
    for (double& v : u.v) v /= sp;
  }

  const SquareBlock gi = unpack(block->values, t);
  if (noprofile) {
    *quad_q += trace_of_product(gi, u);
    *trace_t += trace_of_product(gi, p) / (scaled ? sp : 1.0);
  }

  // W = P + U; A = S Gi - Gi W Gi, with the scaled variant's extra 1/sp on both parts.
  SquareBlock w(t), wg(t);
  for (std::size_t i = 0; i < w.v.size(); ++i) w.v[i] = p.v[i] + u.v[i];
  for (std::int32_t i = 0; i < t; ++i) {
    for (std::int32_t j = 0; j < t; ++j) {
      double s = 0.0;
      for (std::int32_t k = 0; k < t; ++k) s += w.at(i, k) * gi.at(k, j);
      wg.at(i, j) = s;
    }
  }
  const double subjects = static_cast<double>(term.subject_count);
  for (std::int32_t i = 0; i < t; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) {
      double gwg = 0.0;
      for (std::int32_t k = 0; k < t; ++k) gwg += gi.at(i, k) * wg.at(k, j);
      double v = scaled ? (subjects * gi.at(i, j) - gwg / sp) / sp : subjects * gi.at(i, j) - gwg;
      if (j < i) v *= 2.0;
      out[packed_index(i, j)] = v;
    }
  }
  return 0;
}

// Packed derivative of G0 by parameter `k` of a CS, UC, AR(1), CSH or UCH group.
void fill_block_derivative(CovKind kind, std::int32_t t, const double* theta, std::int32_t k,
                           double* d) {
  for (std::int32_t i = 0; i < t; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) {
      const std::int32_t lag = i - j;
      double v = 0.0;
      switch (kind) {
        case CovKind::cs:
          v = k == 0 ? (lag == 0 ? 1.0 : 0.0) : 1.0;
          break;
        case CovKind::uc:
          v = k == 0 ? (lag == 0 ? 1.0 : theta[1]) : (lag == 0 ? 0.0 : theta[0]);
          break;
        case CovKind::ar1:
          if (k == 0) {
            v = lag == 0 ? 1.0 : std::pow(theta[1], lag);
          } else {
            v = lag == 0 ? 0.0 : lag == 1 ? theta[0] : lag * theta[0] * std::pow(theta[1], lag - 1);
          }
          break;
        case CovKind::csh:
        case CovKind::uch:
          if (k == t) {
            v = lag == 0 ? 0.0 : std::sqrt(theta[i] * theta[j]);
          } else if (lag == 0) {
            v = i == k ? 1.0 : 0.0;
          } else if (i == k || j == k) {
            const std::int32_t other = i == k ? j : i;
            v = std::sqrt(theta[other]) * theta[t] / (2.0 * std::sqrt(theta[k]));
          }
          break;
        default:
          break;
      }
      d[packed_index(i, j)] = v;
    }
  }
}



}  // namespace

std::int64_t dense_term_packed_size(const CovTermLayout& term) {
  const std::int64_t t = term.block_order;
  return t * (t + 1) / 2;
}

int sum_g_block_gradient_terms(const GroupWork& work, const GroupResults& results, std::int32_t term_index,
                               double* a, double* trace_t, double* quad_q) {
  const CovTermLayout& term = work.cov_layout->terms[static_cast<std::size_t>(term_index)];
  const double size = 0.5 * term.block_order * (term.block_order + 1.0);
  if (size > kInt32Max) {
    host_issue_message(kCatalog, 8.0 * size > kByteLimit ? msg::kTooManyBytes : msg::kTooManyElements);
    end_step(kStatusAfterError);
  }
  const std::int64_t m = dense_term_packed_size(term);
  double trace = 0.0, quad = 0.0;
  try {
    EquationInverseEntries inverse;
    if (const std::int32_t rc = inverse.compute_or_end_step(work.mme_matrix)) return rc;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int32_t grc = sum_group(work, results, term, term_index, g, inverse, a + g * m, &trace, &quad);
      if (grc != 0) {
        end_step_on_matrix_code(grc);
      }
    }
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
  if (work.noprofile != 0) {
    *trace_t = trace;
    *quad_q = quad;
  }
  return 0;
}

void add_dense_term_gradient(const GroupWork& work, std::int32_t term_index, const double* a, double* gradient,
                             std::int32_t* next) {
  const CovTermLayout& term = work.cov_layout->terms[static_cast<std::size_t>(term_index)];
  const std::int32_t t = term.block_order;
  const std::int64_t m = dense_term_packed_size(term);
  std::vector<double> d(static_cast<std::size_t>(m));
  for (std::int32_t g = 0; g < term.group_count; ++g) {
    const double* ag = a + g * m;
    const std::int32_t first = term_parameter(term, g, 0);
    const double* theta = work.covparm_work + first;
    if (term.kind == CovKind::un || term.kind == CovKind::chol) {
      // G = L L' with L by rows within the band: d/dL(i, j) of tr(A G) is 2 (A L)(i, j).
      const auto a_at = [&](std::int32_t r, std::int32_t c) {
        const double v = ag[packed_index(std::max(r, c), std::min(r, c))];
        return r == c ? v : 0.5 * v;
      };
      std::int32_t index = 0;
      for (std::int32_t i = 0; i < t; ++i) {
        for (std::int32_t j = std::max(0, i - term.band + 1); j <= i; ++j, ++index) {
          if (is_held(work, first + index)) continue;
          double s = 0.0;
          for (std::int32_t l = j; l < t; ++l) s += a_at(i, l) * banded_factor_element(theta, l, j, term.band);
          gradient[(*next)++] = 2.0 * s;
        }
      }
      continue;
    }
    for (std::int32_t k = 0; k < term.params_per_group; ++k) {
      if (is_held(work, first + k)) continue;
      fill_block_derivative(term.kind, t, theta, k, d.data());
      double s = 0.0;
      for (std::int64_t e = 0; e < m; ++e) s += ag[e] * d[static_cast<std::size_t>(e)];
      gradient[(*next)++] = s;
    }
  }
}
