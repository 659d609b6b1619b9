// log(1 + x), e^x - 1, Stirling's remainder, log Γ and log B. log Γ below 15 reduces
// the argument to [1, 2] and uses two rational approximations (one about 1, one about 2);
// from 15 on it uses Stirling's formula with six terms of the remainder series.
#include "numeric/probability/elementary.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/probability_constants.h"

namespace {

constexpr double kRoundoff = 1.110223024625157e-16;

// Polynomial with coefficients given highest power first.
template <std::size_t N>
double eval_poly(const double (&c)[N], double x) {
  double r = c[0];
  for (std::size_t i = 1; i < N; ++i) r = r * x + c[i];
  return r;
}

// log Γ(1 + w) = w P1(w) / (1 + w Q1(w)) for w in [0, 0.5).
constexpr double kP1[] = {0.002126546376940967, 0.05692342633165193, 0.36252537533106266,
                          0.7494577256954738,   0.2079812846119617,  -0.8017986934675778,
                          -0.5772156649015329};
constexpr double kQ1[] = {0.0005124543681927987, 0.026724016735058816, 0.31469269123782706,
                          1.4276752135116328,    2.9550965510668346,   2.8139668163177345};
// log Γ(2 + w) = w P2(w) / (1 + w Q2(w)) for w in [-0.5, 0].
constexpr double kP2[] = {9.627912858833401e-05, 0.004410493669232917, 0.05678875296955259,
                          0.3098673634213962,    0.8058203645027399,   0.9712118746069075,
                          0.42278433509846713};
constexpr double kQ2[] = {2.1326962979603636e-05, 0.0016767266689027731, 0.03194668377437606,
                          0.24611091348667924,    0.8949255863507323,    1.5344580849517535};

}  // namespace

double log_one_plus(double x) {
  if (is_missing(x)) return missing_value();
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  double y = x / (1.0 + 0.5 * x);
  double y2 = y * y;
  return y + y * y2 * (0.08333333333333427 - 0.0023812878804825234 * y2) /
                 (1.0 - 0.178575454351365 * y2);
}

double exp_minus_one(double x) {
  if (is_missing(x)) return missing_value();
  if (std::fabs(x) > 0.01) return exp_checked(x) - 1.0;
  return x * (1.0 + (x / 2) * (1.0 + (x / 3) * (1.0 + (x / 4) * (1.0 + (x / 5) * (1.0 + x / 6)))));
}

double stirling_term(double x) {
  if (is_missing(x)) return missing_value();
  double t = 1.0 / x;
  double u = t * t;
  return t * (0.08333333333333333 +
              u * (-0.002777777777777778 +
                   u * (0.0007936507936507937 +
                        u * (-0.0005952380952380953 +
                             u * (0.0008417508417508417 + u * -0.0019175269175269176)))));
}

double log_gamma(double x) {
  if (is_missing(x)) return missing_value();
  if (x <= kSmallestNormal) return -99.0;
  if (std::fabs(x - 1.0) < kRoundoff || std::fabs(x - 2.0) < kRoundoff) return 0.0;
  if (x >= 15.0) return kLogSqrtTwoPi - x + (x - 0.5) * std::log(x) + stirling_term(x);
  // Γ(x) = A Γ(b) with b in [1, 2].
  double factor = 1.0;
  double b = x;
  while (b < 1.0) {
    factor /= b;
    b += 1.0;
  }
  while (b > 2.0) {
    b -= 1.0;
    factor *= b;
  }
  if (std::fabs(x - 0.5 - std::trunc(x)) < kRoundoff) return std::log(factor) - 0.12078223763524522;
  if (b < 1.5) {
    double w = b - 1.0;
    return std::log(factor) + w * eval_poly(kP1, w) / (1.0 + w * eval_poly(kQ1, w));
  }
  double w = b - 2.0;
  return std::log(factor) + w * eval_poly(kP2, w) / (1.0 + w * eval_poly(kQ2, w));
}

double log_beta(double a, double b) {
  if (is_missing(a) || is_missing(b)) return missing_value();
  if (a <= 0.0 || b <= 0.0) return 99.0;
  double m = std::fmin(a, b);
  double big = std::fmax(a, b);
  if (big < 15.0) return log_gamma(big) + log_gamma(m) - log_gamma(m + big);
  return (big - 0.5 + m) * log_one_plus(-m / (big + m)) + m - m * std::log(big) + log_gamma(m) +
         stirling_term(big) - stirling_term(big + m);
}
