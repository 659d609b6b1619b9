// Gradient of the profiled -2 restricted log likelihood by the factor elements of a UN or CHOL
// term held in the relative-factor form (mme/relative_factor.h). The objective depends on L
// through log|C'| and through the penalized residual sum of squares
//   Q = min over b, w of |y - X b - Z T w|^2 + |w|^2   (profiled: Q / sigma^2 enters),
// so with dT the derivative of T by the element L(i, k) (1 at row i, column k of every block
// of the term's group),
//   d log|C'| = 2 tr(C'^-1 T' C_data dT),   dQ = -2 (Z'e)' dT w,   e = y - X b - Z u,
// where C_data is the kept data part, (b, u) the solution of the original equations and w that
// of the relative ones. Both stay finite where L is singular: nothing here divides by L.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "estimate/dense_term_gradient.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/mixed_model_equations.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"
#include "state/proc_state.h"

void add_relative_factor_gradient(const GroupWork& work, const GroupResults& results, std::int32_t term_index,
                                  double* gradient, std::int32_t* next) {
  const CovTermLayout& term = work.cov_layout->terms[static_cast<std::size_t>(term_index)];
  const RelativeFactorView* view = RelativeFactorView::of(work);
  if (view == nullptr) end_step_on_matrix_code(qor::abi::kMatrixMissing);
  if (const std::int32_t rc = view->compute_relative_inverse(); rc != 0) end_step_on_matrix_code(rc);
  // Z'e from the right-hand side and solution of the response less its shift: those of the
  // response itself would leave it the rounding of terms of the response's size.
  const double* rhs = solve_rhs(work);
  std::vector<double> w;
  if (const std::int32_t rc = view->relative_solution(rhs, w); rc != 0) end_step_on_matrix_code(rc);
  const std::vector<double> shifted = shifted_solution(work, results, work.pq);
  const double* x = shifted.data();
  const double sigma2 = results.residual_variance;
  const std::int32_t t = term.block_order;
  const std::int32_t band = term.band > 0 && term.band < t ? term.band : t;

  std::vector<double> d(static_cast<std::size_t>(t) * t, 0.0);  // (i, k): derivative by L(i, k)
  std::vector<double> trace(static_cast<std::size_t>(t), 0.0);
  for (std::int32_t g = 0; g < term.group_count; ++g) {
    std::fill(d.begin(), d.end(), 0.0);
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      const auto f = static_cast<std::int32_t>(random_column(term, work.p, s, g, 0));
      for (std::int32_t i = 0; i < t; ++i) {
        // trace[k] = (C'^-1 T' C_data)(f + k, f + i); residual = (Z'e)_(f + i).
        const double residual = view->column_terms(f + i, x, rhs, trace.data());
        for (std::int32_t k = std::max(0, i - band + 1); k <= i; ++k) {
          d[static_cast<std::size_t>(i) * t + k] += 2.0 * trace[static_cast<std::size_t>(k)] -
                                                   2.0 * residual * w[static_cast<std::size_t>(f + k)] / sigma2;
        }
      }
    }
    std::int32_t index = 0;
    for (std::int32_t i = 0; i < t; ++i) {
      for (std::int32_t k = std::max(0, i - band + 1); k <= i; ++k, ++index) {
        if (is_held(work, term_parameter(term, g, index))) continue;
        gradient[(*next)++] = d[static_cast<std::size_t>(i) * t + k];
      }
    }
  }
}
