// Quantile search on a probability scale: expansion by the callbacks' factors until the
// target is bracketed (at most 69 evaluations), then up to 71 secant passes in x or log x
// on the logit of the lower-tail probability, optionally safeguarded by bisection.
#include "numeric/probability/quantile_search.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/elementary.h"

namespace {

constexpr int kExpansionLimit = 69;
constexpr int kSecantPasses = 71;
constexpr int kMidpointMoves = 10;

enum class Trial { kFailed, kConverged, kGoOn };

// Logit of the lower-tail probability for a slot value of the search's form.
double to_scale(unsigned form, double v, bool clamp) {
  // All three forms end in log(P/Q). For P = 0.9, form 0 gives log(0.9/0.1) = 2.197; form 1 holds
  // v = -0.105, so other = log Q = -2.303 and v - other = 2.197; form 2 holds v = -2.303, so other
  // = log P = -0.105 and other - v is 2.197 again.
  if (form == 0) {
    if (clamp) v = std::fmin(std::fmax(v, 1.110223024625157e-16), 0.999999999);
    return std::log(v / (1.0 - v));
  }
  // Keeps v strictly below 0: at v = 0 the difference 1 - e^v would be 0 and its log infinite.
  if (clamp) v = std::fmin(v, -2.220446049250314e-16);
  double other = std::log(-exp_minus_one(v));
  return form == 1 ? v - other : other - v;
}

bool scale_close(const QuantileSearch& q, double scale) {
  return std::fabs(scale - q.target_scale) < std::fmax(1.0, std::fabs(q.target_scale)) * q.tolerance;
}

// Evaluates the distribution at x; *value receives the raw slot value.
Trial run_trial(QuantileSearch* q, double x, double* value) {
  // The callback overwrites the slot that held the target, hence the copy find_quantile takes
  // before any trial.
  q->x_trial = x;
  if (q->trial_callback(q) != 0) return Trial::kFailed;
  double v = *q->probability_slot;
  if (is_missing(v)) return Trial::kFailed;
  *value = v;
  // Only this copy and the logit are clamped; *value stays raw for the bracket comparisons.
  q->trial_probability = q->probability_form == 0 ? std::fmin(std::fmax(v, 1.110223024625157e-16), 0.999999999)
                                                  : std::fmin(v, -2.220446049250314e-16);
  q->trial_scale = to_scale(q->probability_form, v, true);
  bool close = q->probability_form == 0 ? std::fabs(v - q->target) < std::fabs(q->target) * q->tolerance
                                        : scale_close(*q, q->trial_scale);
  if (close) {
    q->converged = true;
    return Trial::kConverged;
  }
  return Trial::kGoOn;
}

int finish(QuantileSearch* q, int status, double x) {
  q->status = status;
  q->x_trial = x;
  return status == 0 ? 0 : 1;
}

// Takes the logit from the latest trial, so it must run before another trial replaces trial_scale.
// Below refers to the slot value: in form 2, where values fall as x grows, an expanded bracket has
// x_below as the larger x.
void set_below(QuantileSearch* q, double x, double value) {
  q->x_below = x;
  q->below_probability = value;
  q->below_scale = q->trial_scale;
}

void set_above(QuantileSearch* q, double x, double value) {
  q->x_above = x;
  q->above_probability = value;
  q->above_scale = q->trial_scale;
}

// Expansion from the start until the target lies between the two ends.
// 0 bracketed, 1 converged on the way (x_trial holds the result), -1 failed.
int expand_bracket(QuantileSearch* q) {
  const bool falling = q->probability_form == 2;  // values fall as x grows
  double value;
  Trial t = run_trial(q, q->start, &value);
  if (t == Trial::kFailed) return -1;
  if (t == Trial::kConverged) return 1;
  int evaluations = 1;
  double x = q->start;
  if (value == q->target) {
    set_below(q, x, value);
    set_above(q, x, value);
    return 0;
  }
  const bool start_below = value < q->target;
  // The factors are named for the direction of P. In form 2 a value below the target means Q is
  // too small, so x must come down and factor_down applies.
  const double factor = start_below == falling ? q->factor_down : q->factor_up;
  for (;;) {
    // Each point still short of the target becomes the near end, so the bracket spans just the
    // last step: from 1 with factor 2 and a quantile of 5, the ends are 4 and 8.
    if (start_below) set_below(q, x, value); else set_above(q, x, value);
    if (evaluations >= kExpansionLimit) return -1;
    x *= factor;
    t = run_trial(q, x, &value);
    ++evaluations;
    if (t == Trial::kFailed) return -1;
    if (t == Trial::kConverged) return 1;
    if (start_below ? value >= q->target : value <= q->target) break;
  }
  if (start_below) set_above(q, x, value); else set_below(q, x, value);
  return 0;
}

}  // namespace

int find_quantile(QuantileSearch* q) {
  if (q->probability_slot == nullptr || q->trial_callback == nullptr || q->probability_form > 2 ||
      (q->interpolation != 1 && q->interpolation != 2))
    return 1;
  q->converged = false;
  q->target = *q->probability_slot;
  q->target_scale = to_scale(q->probability_form, q->target, false);
  q->tolerance = std::fmax(q->tolerance, 1.053671212772351e-08);
  if (q->start_callback != nullptr && q->start_callback(q) != 0) return 1;
  const double target_value = q->target;
  double value;
  if (q->start_callback != nullptr && q->interpolation == 1) {
    Trial t = run_trial(q, 0.0, &value);
    if (t == Trial::kFailed) return 1;
    if (t == Trial::kConverged) return finish(q, 0, 0.0);
    bool far_side = q->probability_form == 2 ? value < target_value : value > target_value;
    // The quantile is negative, where moving away from 0 lowers P, so the factors swap roles. With
    // start 2, factors 2 and 0.5 and a normal target of 0.01, P(0) = 0.5 is too high; the
    // expansion starts at -2 (P = 0.023) and doubles to -4, which brackets the target.
    if (far_side) {
      q->start = -std::fabs(q->start);
      double f = q->factor_up;
      q->factor_up = q->factor_down;
      q->factor_down = f;
    } else {
      q->start = std::fabs(q->start);
    }
  }
  if (q->bracket_given) {
    // Must be read before the trials at the two ends, since run_trial overwrites
    // trial_probability.
    q->target = q->trial_probability;
    q->target_scale = to_scale(q->probability_form, q->target, false);
    Trial t = run_trial(q, q->x_below, &value);
    if (t == Trial::kFailed) return 1;
    if (t == Trial::kConverged) return finish(q, 0, q->x_trial);
    set_below(q, q->x_below, value);
    t = run_trial(q, q->x_above, &value);
    if (t == Trial::kFailed) return 1;
    if (t == Trial::kConverged) return finish(q, 0, q->x_trial);
    set_above(q, q->x_above, value);
  } else {
    if (has_missing_value_bits(q->target) || is_missing(q->target) ||
        q->minimum_start > q->start) {
      q->status = kQuantileNoStart;
      return 1;
    }
    int e = expand_bracket(q);
    if (e < 0) {
      q->status = 1;
      return 1;
    }
    if (e > 0) return finish(q, 0, q->x_trial);
  }

  const double ts = q->target_scale;
  if (std::fabs(q->below_scale - ts) < std::fabs(ts) * q->tolerance) return finish(q, 0, q->x_below);
  if (std::fabs(q->above_scale - ts) < std::fabs(ts) * q->tolerance) return finish(q, 0, q->x_above);
  // The secant runs through the last two points kept, whichever side they lie on; the bracket ends
  // are tracked separately and supply the midpoint.
  double xa = q->x_below, sa = q->below_scale;
  double xb = q->x_above, sb = q->above_scale;
  for (int pass = 1; pass <= kSecantPasses; ++pass) {
    // Status for ending on a small step or an exact hit: on the last pass these count as not
    // found, while a trial that converges still returns 0.
    const int ok = pass == kSecantPasses ? 1 : 0;
    if (sb == sa) return finish(q, std::fabs(sb - ts) < std::fabs(ts) * q->tolerance ? 0 : 1, xb);
    double step, x_new;
    if (q->interpolation == 1) {
      step = (xb - xa) * (ts - sa) / (sb - sa);
      x_new = xa + step;
    } else {
      if (xb <= 0.0 || xa <= 0.0) return finish(q, 1, xb);
      // Interpolates in log x: xa = 1 and xb = 4 with logits -1 and 1 and target 0 give a step of
      // 0.693 and x_new = 2. The cap limits growth to e^5, about 148 times xa.
      step = std::fmin(5.0, std::log(xb / xa) * (ts - sa) / (sb - sa));
      x_new = xa * exp_checked(step);
    }
    const double midpoint = (q->x_below + q->x_above) / 2.0;
    // A geometric step is a relative change already: compare it with the tolerance itself
    // (comparing it with |x_new|·tolerance would accept steps of any relative size once x is large).
    const double step_floor = q->interpolation == 1 ? std::fabs(x_new) * q->tolerance : q->tolerance;
    // x_new is returned without a trial of its own when the step is negligible or the latest point
    // xb is already close on the logit scale.
    if (step_floor > std::fabs(step) ||
        std::fmax(std::fabs(ts), std::fabs(sb)) * q->scale_tolerance > std::fabs(ts - sb))
      return finish(q, ok, x_new);
    const double sb_prev = sb;
    xa = xb;
    sa = sb;
    xb = x_new;
    Trial t = run_trial(q, x_new, &value);
    if (t == Trial::kFailed) return 1;
    if (t == Trial::kConverged) return finish(q, 0, x_new);
    sb = q->trial_scale;
    if (q->bisect) {
      const double secant_value = value, secant_scale = q->trial_scale, secant_probability = q->trial_probability;
      double m = midpoint, m_value;
      t = run_trial(q, m, &m_value);
      if (t == Trial::kFailed) return 1;
      if (t == Trial::kConverged) return finish(q, 0, m);
      // Equal logits at both points mean a flat stretch; the midpoint moves halfway toward the
      // opposite bracket end until the logit changes, at most ten times.
      for (int k = 0; k < kMidpointMoves && q->trial_scale == secant_scale; ++k) {
        m = (m + (secant_scale == q->above_scale ? q->x_below : q->x_above)) / 2.0;
        t = run_trial(q, m, &m_value);
        if (t == Trial::kFailed) return 1;
        if (t == Trial::kConverged) return finish(q, 0, m);
      }
      // The midpoint also wins when the secant has stalled, repeating the previous point's logit
      // while still off the target.
      bool take_mid = std::fabs(q->trial_scale - ts) < std::fabs(secant_scale - ts) ||
                      (secant_scale == sb_prev && std::fabs(secant_scale - ts) >= std::fabs(ts) * q->tolerance);
      if (take_mid) {
        xb = m;
        sb = q->trial_scale;
        value = m_value;
      } else {
        // set_below and set_above read trial_scale, which must again belong to x_new.
        q->x_trial = x_new;
        q->trial_scale = secant_scale;
        q->trial_probability = secant_probability;
        value = secant_value;
      }
    }
    if (value < q->target) {
      set_below(q, xb, value);
    } else if (value > q->target) {
      set_above(q, xb, value);
    } else {
      set_below(q, xb, value);
      set_above(q, xb, value);
      return finish(q, ok, xb);
    }
  }
  q->status = 1;
  return 1;
}
