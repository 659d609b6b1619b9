// GroupResults: what the fit of one BY group found. The BY-group set-up clears all of it in
// one assignment (the residual variance to missing, the rest to zero), the data pass counts the
// observations, the fit and the final solve fill the rest; the tables and data sets read it.
#pragma once

#include <cstdint>

#include "state/fixed_fit_sums.h"
#include "state/response_sums.h"

// Sums of the data pass and the fit of one BY group.
struct FitSums {
  double b_rhs;               // b'rhs
  double minus2_loglik;       // -2 (restricted) log likelihood
  double logdet_c;            // log-determinant of C
  double logdet_g;            // log-determinant of G
  double logdet_r;            // log-determinant of R
  double sum_log_weights;     // sum of log weights (0 without WEIGHT)
  double y_p_y;               // y'Py
  double y_rinv_y;            // y'R^-1 y
  double sum_responses;       // data-pass sum of responses
  double sum_weights;         // data-pass sum of weights
  FixedFitSums anova;         // fixed-effects fit of a model without RANDOM and REPEATED
};

struct GroupResults {
  std::int32_t convergence_status;   // 0 converged, 1 not
  std::int32_t convergence_text_length;  // length of the convergence text in its buffer
  std::uint8_t variances_positive;   // every variance component of the fit is positive
  std::uint8_t g_positive_definite;  // every G block is positive definite at the reported
                                     // parameters (pdG): none singular, whatever its TYPE=
  std::int32_t bound_count;          // covariance parameters on a bound
  std::int32_t rank_c;               // rank of C
  std::int32_t rank_x;               // rank of X
  std::int64_t obs_read;             // observations read
  std::int64_t obs_used;             // observations used
  FitSums fit_sums;                  // likelihood terms and data-pass sums
  ResponseSums response_sums;        // data-pass sums of the response
  double residual_variance;          // missing when there is none
  double* solution;                  // [b; u], p + q
  double* random_solution;           // u inside the solution
  double* c_inverse_diagonal;        // diagonal of C^-1
  double* covparm_values;            // the fit's covariance parameters, copied when the fit ends; the
                                     // ParmSearch rows (during the fit) and CovParms use it as scratch
};
