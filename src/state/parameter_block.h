// The optimizer's view of the covariance parameters of one procedure step: objective, free
// values and bounds, and the counters of the iteration reports. The record lives for the
// step; its arrays belong to the current BY group. The IterHistory columns bind to its fields.
#pragma once

#include <cstdint>

struct ParameterBlock {
  double objective_value;      // -2 restricted log likelihood of the latest evaluated point
  double* library_gradient;    // the library's gradient array of the current evaluation
  double* gradient_copy;       // copy of the latest gradient (free_count doubles), for the history
  double* library_hessian;     // the library's packed Hessian array of the current evaluation
  double previous_objective;   // objective at the previous iteration report (missing at set-up)
  double objective_change;     // previous_objective - objective_value (missing at the first report)
  double* free_values;         // free parameters in covariance-parameter order; the trial point
  double* lower_bounds;        // per free parameter (compacted after the starting values)
  double* upper_bounds;        // laid out like lower_bounds
  double* parameter_scales;    // per free parameter, its unit (estimate/parameter_units.h): the
                               // optimizer works on each value times it, so that its steps do
                               // not depend on the data's units
  std::int32_t* link_partners; // per covariance parameter, -1 or the parameter its link names:
                               // its lower bound 0 holds for its value plus link_weights[i]
                               // times the partner's (estimate/parameter_bounds.h)
  double* link_weights;        // laid out like link_partners (null: no link)
  std::int32_t library_iteration;         // iteration number reported by the library
  std::int32_t iteration_offset;          // added to library_iteration (0)
  std::int32_t previous_iteration;        // library iteration of the previous report (-1 at set-up)
  std::int32_t evaluations_since_report;  // objective evaluations since the last report
  std::int32_t free_count;                // number of free covariance parameters
  std::int32_t shown_iteration;           // iteration shown in the history (-1 at set-up)
  std::int32_t running;                   // 1 while the optimizer runs, 0 after, -1 at set-up
  std::int64_t collapsed_evaluations;     // evaluations of the run rejected because the residual
                                          // variance fell below its tolerance (said once, after it)
  std::int32_t first_collapse_iteration;  // shown_iteration at the first of them (-1 the start)

  // The point of the latest callback evaluation, so that the run can tell whether the
  // state it leaves belongs to the returned solution (see run_bridge_optimizer).
  double* evaluated_point;                // free_count doubles, from the BY group's pool
  std::int32_t evaluated_kind;            // EvaluationKind of the latest evaluation, 0 none
  std::int32_t evaluated_code;            // its callback code
};
