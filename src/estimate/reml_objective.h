// The objective of the fit: -2 restricted log likelihood of the current covariance parameters,
// from the log-determinants, ranks and residual quadratic form that the assembling and the
// solve of the mixed-model equations leave behind. No matrix work is done here.
#pragma once

#include <cstdint>

struct FitContext;

// Returned for a residual variance at or below SINGRES: finite, and worse than any real point.
inline constexpr double kCollapsedResidualObjective = 5.643803094122288e102;

// What one evaluation of the objective reads.
struct ObjectiveTerms {
  double logdet_c;         // log|C|; missing when the solve could not provide it
  double logdet_g;         // sum of the G blocks' log-determinants
  double logdet_r;         // sum over the R blocks (REPEATED parameters only; else ignored)
  double sum_log_weights;  // sum of log w over the usable observations
  double y_p_y;            // residual quadratic form y'Py
  double sigma2;           // residual variance (profiled estimate or parameter value)
  double singres;          // SINGRES
  std::int64_t n;          // observations used
  std::int32_t rank_x;
  std::int32_t rank_c;
  std::int32_t rank_g;
  std::int32_t rank_r;     // observations used, or the sum of the R blocks' ranks
  bool noprofile;
  bool residual_scale;     // the residual variance scales R and G-inverse
  bool repeated_params;    // a REPEATED structure with parameters of its own
};

struct ObjectiveValue {
  double objective;        // the missing value, kCollapsedResidualObjective, or -2 res log L
  bool logdet_r_written;   // false after an early return
  double logdet_r;         // weighted log|R| (log|R| - sum of log weights) when written
};

// Whether `objective` is a -2 restricted log likelihood: neither missing nor one of the values
// that tell the optimizer a point is unusable (kCollapsedResidualObjective, an invalid point,
// failed derivatives). Those order points for the search and mean nothing to a reader: the
// tables show them as missing.
bool is_likelihood_value(double objective);

// The objective of `terms`; see compute_objective for the cases.
ObjectiveValue evaluate_reml_objective(const ObjectiveTerms& terms);

// Reads the terms from the fit's parts, stores the objective in
// fit_sums.minus2_loglik and the weighted log|R| in fit_sums.logdet_r; with LOGNOTE issues the
// trace message of the evaluation. Callers judge the value.
void compute_objective(const FitContext& fit);
