// Standard normal distribution by W. J. Cody's rational Chebyshev approximations of erf
// and erfc (Math. Comp. 23, 1969; the double-precision coefficient sets), and the far
// tails by Laplace's continued fraction for the Mills ratio.
#include "numeric/probability/normal.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/probability_constants.h"

namespace {

// Everything rests on erfc_cody, which picks one of three approximations by the size of its
// argument. normal_cdf halves its value at |x|/√2, and mills_ratio divides the upper tail by the
// density. log_normal_tails uses erfc_cody near the centre and mills_ratio from 5 outwards, where
// it can stay in logarithms.
constexpr double kInvSqrtTwo = 0.7071067811865476;
constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kErfcZeroBeyond = 1003.7843389117924;

// In the numerator tables the last entry is the leading coefficient and the one before it the
// constant term; the denominators have an implied leading 1. The loops depend on this order.
constexpr double kA[] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                         3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                         2.84423683343917062e03};
constexpr double kC[] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                         2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                         2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                         1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                         3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                         1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[] = {2.56852019228982242e00, 1.87295284992346047e00, 5.27905102951428412e-1,
                         6.05183413124413191e-2, 2.33520497626869185e-3};

// erf(t) for 0 <= t <= 0.46875.
double erf_small(double t) {
  // For tiny t the square is dropped and the result is t · kA[3]/kB[3] = 1.128379 t, the slope
  // 2/√π of erf at zero.
  double z = t > 4.2e-16 ? t * t : 0.0;
  double num = kA[4] * z;
  double den = z;
  for (int i = 0; i < 3; ++i) {
    num = (num + kA[i]) * z;
    den = (den + kB[i]) * z;
  }
  return t * (num + kA[3]) / (den + kB[3]);
}

}  // namespace

// Expects t >= 0: a negative value would fall into the first range, where the formula does not
// hold. The callers here pass absolute values.
double erfc_cody(double t) {
  if (is_missing(t)) return missing_value();
  if (t <= 0.46875) return 1.0 - erf_small(t);
  if (t <= 4.0) {
    double num = kC[8] * t;
    double den = t;
    for (int i = 0; i < 7; ++i) {
      num = (num + kC[i]) * t;
      den = (den + kD[i]) * t;
    }
    return exp_checked(-t * t) * (num + kC[7]) / (den + kD[7]);
  }
  // Returns zero before the exponential can underflow.
  if (t > kErfcZeroBeyond || -t * t < kLogUnderflow) return 0.0;
  double u = 1.0 / (t * t);
  double num = kP[5] * u;
  double den = u;
  for (int i = 0; i < 4; ++i) {
    num = (num + kP[i]) * u;
    den = (den + kQ[i]) * u;
  }
  double r = u * (num + kP[4]) / (den + kQ[4]);
  return (exp_checked(-t * t) / t) * (kInvSqrtPi - r);
}

double normal_cdf(double x) {
  if (is_missing(x)) return missing_value();
  double t = std::fabs(x * kInvSqrtTwo);
  double tail = erfc_cody(t);
  // Uses erfc(-t) = 2 - erfc(t), then halves: x = 1.96 has tail 0.05 and gives 1.95/2 = 0.975. For
  // x <= 0 the tail is halved directly, which keeps a small probability accurate.
  if (x > 0) return scale_binary_exponent(1.0 + (1.0 - tail), -1);
  return scale_binary_exponent(tail, -1);
}

int mills_ratio(double x, double* result) {
  if (is_missing(x)) {
    *result = missing_value();
    return 1;
  }
  if (x < 5.0) {
    double log_inverse_density = x * x / 2 + kLogSqrtTwoPi;
    // Reached for very negative x, where the ratio exceeds the double range; kLargest is stored
    // along with the failure status.
    if (log_inverse_density > kLogOverflow) {
      *result = kLargest;
      return 1;
    }
    double r = exp_checked(log_inverse_density);
    // Below -10 the upper tail rounds to 1, so the factor is left out.
    if (x >= -10.0) r *= normal_cdf(-x);
    *result = r;
    return 0;
  }
  // Convergents A_n / B_n of t / (1 + t²/(1 + 2t²/(1 + 3t²/(1 + ...)))), t = 1/x.
  double t = 1.0 / x;
  double t2 = t * t;
  double a_prev = 0.0, a = t, b_prev = 1.0, b = 1.0;
  double r = t;
  // For x = 5, t² = 0.04: the first pass gives 0.2/1.04 = 0.1923, the second 0.216/1.12 = 0.1929.
  // If 100 passes do not settle, the last ratio is still stored but the status is 1.
  for (int n = 1; n <= 100; ++n) {
    double a_next = a + n * t2 * a_prev;
    double b_next = b + n * t2 * b_prev;
    a_prev = a;
    a = a_next;
    b_prev = b;
    b = b_next;
    double r_next = a / b;
    bool converged = std::fabs(r_next - r) <= kHalfEpsilon * r_next;
    r = r_next;
    if (converged) {
      *result = r;
      return 0;
    }
  }
  *result = r;
  return 1;
}

int log_normal_tails(double x, double* log_cdf, double* log_sf, double* log_density) {
  if (is_missing(x)) return 1;
  double density = -x * x / 2 - kLogSqrtTwoPi;
  double t = std::fabs(x);
  double log_small;  // log of the smaller tail, at |x|
  // Adding logs avoids underflow: at x = 40 the density's log is -800.9 and the tail's -804.6,
  // though both exponentials are too small for a double.
  if (t >= 5.0) {
    double r;
    if (mills_ratio(t, &r) != 0) return 1;
    log_small = std::log(r) + density;
  } else {
    log_small = std::log(scale_binary_exponent(erfc_cody(t * kInvSqrtTwo), -1));
  }
  // The smaller tail is at most one half, so this argument stays at or above -0.5, away from the
  // singularity at -1.
  double log_large = log_one_plus(-exp_checked(log_small));
  if (x <= 0) {
    *log_cdf = log_small;
    *log_sf = log_large;
  } else {
    *log_cdf = log_large;
    *log_sf = log_small;
  }
  *log_density = density;
  return 0;
}
