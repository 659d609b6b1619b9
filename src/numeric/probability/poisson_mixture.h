// Two-sided summation of a Poisson mixture of distribution functions about an anchor
// index k: S = Σ_j p_j (C_j - C_k), where C_j - C_{j+1} = T_j and p_j are Poisson(h)
// weights. Used by the noncentral F (beta terms) and noncentral chi-square (gamma terms).
#pragma once

#include <cmath>

#include "numeric/checked_math.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/probability_constants.h"

// Result of the summation: the true sum is value · e^log_scale.
struct MixtureSum {
  double value = 0;
  double log_scale = 0;
};

// t_k: T_k scaled by e^-log_scale; p_k: the Poisson weight at k; ratio_down(j) = T_j/T_{j+1};
// ratio_up(i) = T_i/T_{i-1}. Sums outward until the last two terms together are at most
// tolerance·|S|. false when 1000 terms are not enough.
template <typename RatioDown, typename RatioUp>
bool sum_poisson_mixture(long k, double h, double t_k, double p_k, double tolerance, double log_scale,
                         RatioDown ratio_down, RatioUp ratio_up, MixtureSum* out) {
  double sum = 0.0;
  // Downward: D_j = Σ_{i=j}^{k-1} T_i, weight p_j.
  long j = k;
  double t_down = t_k, p_down = p_k, d = 0.0, last_down = j > 0 ? 1.0 : 0.0;
  // Upward: E_i = -Σ_{m=k}^{i-1} T_m, weight p_i.
  long i = k;
  double t_up = t_k, p_up = p_k, e = 0.0, last_up = 1.0;
  for (int terms = 1;; ++terms) {
    double g = std::fabs(tolerance * sum);
    if (j > 0 && std::fabs(last_down) > g) {
      t_down *= ratio_down(j - 1);
      p_down *= j / h;
      --j;
      d += t_down;
      last_down = p_down * d;
      sum += last_down;
      if (j == 0 && std::fabs(last_down) <= std::fabs(tolerance * sum)) last_down = 0.0;
    } else if (j == 0) {
      last_down = 0.0;
    }
    g = std::fabs(tolerance * sum);
    if (std::fabs(last_up) > g) {
      ++i;
      p_up *= h / i;
      e -= t_up;
      last_up = p_up * e;
      sum += last_up;
      t_up *= ratio_up(i);
    }
    if (std::fabs(last_down) + std::fabs(last_up) <= std::fabs(tolerance * sum)) break;
    if (terms >= 1000) return false;
    // Keep the running quantities in range.
    double biggest = std::fmax(std::fmax(std::fabs(t_down), std::fabs(t_up)), std::fmax(std::fabs(d), std::fabs(e)));
    if (biggest > kHuge) {
      double divisor = std::fmax(std::fabs(d), std::fabs(e));
      if (!(divisor > 0.0)) divisor = biggest;
      t_down /= divisor;
      t_up /= divisor;
      d /= divisor;
      e /= divisor;
      sum /= divisor;
      last_down /= divisor;
      last_up /= divisor;
      log_scale += std::log(divisor);
    }
  }
  out->value = sum;
  out->log_scale = log_scale;
  return true;
}

// log(exp(anchor) + σ·exp(log_correction)) with σ = sign; the caller guarantees a positive result.
inline double add_log_correction(double anchor, double log_correction, double sign) {
  if (log_correction < anchor) {
    return anchor + log_one_plus(sign * exp_checked(log_correction - anchor));
  }
  return log_correction + std::log(exp_checked(anchor - log_correction) + sign);
}

// log(exp(anchor) + σ·exp(log_correction)) into *out, unless cancellation has left too few
// digits: the summation error, tolerance·|S|, is magnified by e^loss with loss the drop
// from the larger operand to the result. Beyond a magnification of about 1000 (or for a
// result that is not a log probability) the caller must compute this tail another way.
inline bool combine_with_anchor(double anchor, double log_correction, double sign, double* out) {
  double result = add_log_correction(anchor, log_correction, sign);
  if (!(result <= 0.0)) return false;
  double loss = std::fmax(anchor, log_correction) - result;
  if (loss > 6.9) return false;
  *out = result;
  return true;
}
