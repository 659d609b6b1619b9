// Search for the point at which a distribution reaches a target probability, for
// distributions that can only evaluate their (log) distribution functions: geometric
// expansion from a start until the target is bracketed, then secant steps on the logit
// scale. The distribution is reached only through a start and a trial callback.
#pragma once

struct QuantileSearch;
using QuantileCallback = int (*)(QuantileSearch* search);

inline constexpr int kQuantileNoStart = 12345677;

// One search; zeroed and filled by the caller.
struct QuantileSearch {
  unsigned probability_form = 0;  // slot holds 0: P, 1: log P, 2: log Q (Q = 1 - P)
  unsigned interpolation = 0;     // 1 secant linear in x, 2 secant in log x
  int status = 0;                 // 0 found, 1 not found, kQuantileNoStart unusable start
  unsigned bracket_given = 0;     // caller supplies x_below, x_above and the target value
  double tolerance = 0;           // on the probability; raised to at least 1.05e-8
  double scale_tolerance = 0;     // relative, on the logit scale (callers: 1e-13)
  double* probability_slot = nullptr;  // target at entry, each trial's value afterwards
  double trial_probability = 0;   // trial value after clamping; with bracket_given, the target
  double below_probability = 0, above_probability = 0;
  double trial_scale = 0, below_scale = 0, above_scale = 0, target_scale = 0;
  double target = 0;              // target read from the slot at entry
  double factor_up = 0;           // expansion toward larger probability values
  double factor_down = 0;         // expansion toward smaller values
  double x_below = 0, x_trial = 0, x_above = 0;
  double start = 0;               // proposed by the start callback
  double minimum_start = 0;       // the start must not lie below this
  void* distribution = nullptr;   // the distribution record, for the callbacks
  bool converged = false;         // a trial met the tolerance
  QuantileCallback start_callback = nullptr;  // may be null
  QuantileCallback trial_callback = nullptr;  // evaluates at x_trial into the slot
  bool bisect = false;            // compare every secant step with the bracket's midpoint
};

// 0 when found (x_trial holds it), 1 otherwise.
int find_quantile(QuantileSearch* search);
