// Profiling of the residual variance out of the likelihood: the G-side parameters as ratios to
// sigma^2 (UN and CHOL factors as ratios to sigma) and back, and the finish of a fit: parameters
// on a bound, variance components set to zero, and the estimates in their natural scale.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/cov_parameter_layout.h"

struct FitContext;
struct StepOptions;
struct GroupResults;

// Multiplies the RANDOM parameters of `params` by f by their structure: VC and TOEP all, UN and
// CHOL all by sqrt(f), CS both, AR and UC the variance, CSH and UCH the t variances. REPEATED
// parameters and the residual variance are left alone.
void scale_random_parameters(const CovParameterLayout& layout, double* params, double f);

// Into the profiled scale (f = 1 / sigma^2) and back (f = sigma^2); both do nothing under
// NOPROFILE.
void profile_parameters(const CovParameterLayout& layout, double* params, double sigma2, bool noprofile);
void unprofile_parameters(const CovParameterLayout& layout, double* params, double sigma2, bool noprofile);

// Variance components at or below this multiple of SINGRES are set to zero by the finish.
inline constexpr double kZeroVarianceFactor = 10000.0;
// Distance from a bound, relative to the bound, within which a free parameter counts as on it.
inline constexpr double kOnBoundTolerance = 1.110223024625157e-12;

// A free parameter that ended on one of its bounds (a variance component set to zero aside).
struct BoundHit {
  std::int32_t parameter;  // position in the covariance-parameter vector
  bool upper;              // on its upper bound, else its lower one
  bool linked = false;     // a CS covariance on the bound of its link to its variance
  bool singular = false;   // a RANDOM parameter on the edge of its structure where its G block
                           // is singular: a variance or a factor's diagonal on its floor, a
                           // correlation on its limit, a CS covariance on its link's bound
};

struct FinishCheck {
  std::int32_t bound_count = 0;     // free parameters on a bound (zeroed VC included)
  bool variances_positive = true;   // no variance component was set to zero
  bool singular_g = false;          // a hit leaves its G block singular
  std::vector<BoundHit> hits;       // the free parameters on a bound, zeroed VC aside
};

// The links of the covariance parameters (ParameterBlock): per parameter the partner (-1 none)
// and the weight; either null for none.
struct ParameterLinks {
  const std::int32_t* partners = nullptr;
  const double* weights = nullptr;
};

// The scale of the response's variance: its variance about the fixed columns' least-squares
// fit (weighted under WEIGHT; not below 1e-16 of its sample variance), or where that fit was
// not made its sample variance, or 1 when that is not positive. Tolerances on variances in the
// response's units are SINGRES= times this, so that a fit depends neither on the units of the
// response nor on multiples of fixed-effect columns added to it.
double response_variance_scale(const StepOptions& options, const GroupResults& results);

// The smallest residual variance (and variance in the response's units) a fit admits:
// SINGRES= relative to the response's variance.
double residual_tolerance(const StepOptions& options, const GroupResults& results);

// The at-bound count and the zeroing of VC variances, in the optimizer's scale. `held` has one
// byte per parameter (null: none held); `lower` and `upper` are compacted to the free
// parameters (null: no bounds to meet); `units` (null: 1) each parameter's unit
// (parameter_units.h), in which a variance at or below the zero tolerance is 0. A linked
// parameter whose partner is free is on its link's bound when its value plus the weight times
// the partner's is 0 within the tolerance of that product.
FinishCheck check_finished_parameters(const CovParameterLayout& layout, double* params,
                                      const std::uint8_t* held, const double* lower,
                                      const double* upper, double singres, bool noprofile,
                                      const double* units = nullptr, const ParameterLinks& links = {});

// What the finish needs of the output: the ConvergenceStatus table and the status text of a
// variance component set to zero. Either may be null.
struct FinishNeighbours {
  int (*write_convergence_status)(const FitContext& fit);
  void (*report_status_text)(const FitContext& fit, int catalog, int message);
};

// Says in the log which free parameters ended on a bound: a Cholesky factor's diagonal on its
// floor as a singular block, a CS covariance on its link's bound by the correlation there, any
// other by the bound it is on.
void note_parameters_on_bounds(const CovParameterLayout& layout, const FinishCheck& check);

// pdG of the ConvergenceStatus table into g_positive_definite: no variance component was set
// to zero, no free parameter ended on an edge of its structure where its block is singular
// (`check`, null: none known), and every G block the current parameters form is positive
// definite on its correlation scale beyond kSingularPivotShare (g_blocks_positive_definite).
void note_g_definiteness(const FitContext& fit, const FinishCheck* check = nullptr);

// The finish of a successful fit (or of one with every parameter held):
// the check above into bound_count, variances_positive and g_positive_definite, the
// ConvergenceStatus table, and,
// when a variance component went to zero, the equations assembled and solved again with the
// residual variance recomputed before the objective. Then the estimates are unprofiled with
// the current residual variance. Returns 0 or the result of the re-solve.
int finish_fit(const FitContext& fit, const CovParameterLayout& layout,
               const FinishNeighbours& neighbours = {});
