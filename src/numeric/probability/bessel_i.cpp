// log I_ν(x) by three methods: the power series for small x or large ν relative to x,
// Debye's uniform asymptotic expansion (Abramowitz & Stegun 9.7.7, polynomials u_k of
// 9.3.9-9.3.10, k = 1..10) with backward recurrence to low orders, and Hankel's
// large-argument expansion of e^-x I_ν(x). Everything is carried on the log scale.
#include "numeric/probability/bessel_i.h"

#include <cmath>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/elementary.h"
#include "numeric/probability/probability_constants.h"

namespace {

constexpr int kDebyeTerms = 10;
constexpr int kSeriesTerms = 100;
constexpr int kAsymptoticTerms = 50;
constexpr int kDebyeOrderFloor = 35;  // below this order Debye is used at 35 + μ and recurred down

// Coefficients of u_k(t) on t^k, t^(k+2), ..., t^(3k), k = 1..10.
constexpr double kDebye[kDebyeTerms][kDebyeTerms + 1] = {
    {0.125, -0.20833333333333334},
    {0.0703125, -0.4010416666666667, 0.3342013888888889},
    {0.0732421875, -0.8912109375, 1.8464626736111112, -1.0258125964506173},
    {0.112152099609375, -2.3640869140625, 8.78912353515625, -11.207002616222994, 4.669584423426247},
    {0.22710800170898438, -7.368794359479632, 42.53499874538846, -91.81824154324002, 84.63621767460073, -28.212072558200244},
    {0.5725014209747314, -26.491430486951554, 218.1905117442116, -699.5796273761325, 1059.9904525279999, -765.2524681411817, 212.57013003921713},
    {1.7277275025844574, -108.09091978839466, 1200.9029132163525, -5305.646978613403, 11655.393336864534, -13586.550006434138, 8061.722181737309, -1919.457662318407},
    {6.074042001273483, -493.915304773088, 7109.514302489364, -41192.65496889755, 122200.46498301746, -203400.17728041555, 192547.00123253153, -96980.59838863752, 20204.29133096615},
    {24.380529699556064, -2499.8304818112097, 45218.76898136273, -331645.1724845636, 1268365.2733216248, -2813563.226586534, 3763271.297656404, -2998015.9185381066, 1311763.6146629772, -242919.18790055133},
    {110.01714026924674, -13886.08975371704, 308186.4046126624, -2785618.1280864547, 13288767.166421818, -37567176.66076335, 66344512.27472903, -74105148.21153265, 50952602.49266464, -19706819.118432228, 3284469.853072038},
};

// log((x/2)^ν / Γ(ν + 1)) + log(Σ_k ((x/2)²)^k / (k! (ν+1)...(ν+k))).
double log_power_series(BesselRequest* r, double order) {
  const double half = r->x / 2.0;
  double prefactor;
  if (order < 15.0) {
    prefactor = order * std::log(half) - log_gamma(order + 1.0);
  } else {
    prefactor = (order + 0.5) * (std::log(r->x / (2.0 * (order + 1.0))) + 1.0) - kLogSqrtTwoPi -
                0.5 * (std::log(half) - 1.0) - stirling_term(order + 1.0);
  }
  const double q = half * half;
  double term = 1.0, sum = 0.0;
  int k = 1;
  for (; k < kSeriesTerms; ++k) {
    term *= q / (k * (order + k));
    sum += term;
    if (!(std::fabs(term) > (std::fabs(prefactor) + sum) * 1.110223024625157e-17)) break;
  }
  if (k >= kSeriesTerms - 1) r->inaccurate = 1;
  return prefactor + log_one_plus(sum);
}

// Debye's uniform expansion of log I_ν'(x).
double log_debye(double x, double order) {
  const double z = x / order;
  const double s = std::sqrt(1.0 + z * z);
  const double t = 1.0 / s;
  const double t2 = t * t;
  double sum = 0.0;
  double order_power = 1.0;
  double t_power = 1.0;  // t^k
  for (int k = 1; k <= kDebyeTerms; ++k) {
    order_power *= order;
    t_power *= t;
    double poly = 0.0;
    for (int i = k; i >= 0; --i) poly = poly * t2 + kDebye[k - 1][i];
    sum += t_power * poly / order_power;
  }
  return order * (s + std::log(z / (1.0 + s))) + log_one_plus(sum) -
         0.5 * std::log(6.283185307179586 * s * order);
}

// Backward recurrence I_{j-1} = (2j/x) I_j + I_{j+1} from orders k0 + 1 + μ and k0 + μ
// (logs in r) down to ν; returns log I_ν.
double recur_down(BesselRequest* r) {
  const double base0 = std::fmax(r->log_upper, r->log_lower);
  double base = base0;
  double upper = exp_checked(r->log_upper - base0);
  double lower = exp_checked(r->log_lower - base0);
  for (int k = r->recurrence_start; k > r->order_integer; --k) {
    double j = k + r->order_fraction;
    double next = (2.0 * j / r->x) * lower + upper;
    upper = lower;
    lower = next;
    if (lower > kHuge) {
      int e;
      lower = split_binary_exponent(lower, &e);
      upper = scale_binary_exponent(upper, -e);
      base += e * kLogTwo;
    }
  }
  return std::log(lower) + base;
}

// Hankel's expansion of log(e^-x I_ν(x)).
double log_scaled_large_argument(BesselRequest* r) {
  const double w = 4.0 * r->order * r->order;
  double term = 1.0, sum = 1.0;
  int k = 0;
  for (; k < kAsymptoticTerms; ++k) {
    term = -term * (w - (2.0 * k + 1.0) * (2.0 * k + 1.0)) / (8.0 * r->x * (k + 1.0));
    if (!(std::fabs(term) > 1e-12 * std::fabs(sum))) break;
    sum += term;
  }
  if (k >= kAsymptoticTerms) r->inaccurate = 1;
  return std::log(sum) - kLogSqrtTwoPi - 0.5 * std::log(r->x);
}

}  // namespace

int log_bessel_i(BesselRequest* r) {
  r->inaccurate = 0;
  r->scaled = 0;
  const double x = r->x, nu = r->order;
  if (is_missing(x) || is_missing(nu) || x < 0.0 || nu < 0.0 || nu > kInt32Max) {
    r->result = -kLargest;
    r->inaccurate = 1;
    return 1;
  }
  r->half_x = x / 2.0;
  r->quarter_x_squared = r->half_x * r->half_x;
  r->order_integer = static_cast<int>(std::trunc(nu));
  r->order_fraction = nu - r->order_integer;
  double log_value;
  if (x == 0.0) {
    log_value = nu == 0.0 ? 0.0 : kLogZero;
  } else if (x < 2.0 || r->quarter_x_squared < nu + 1.0) {
    r->working_order = nu;
    log_value = log_power_series(r, nu);
  } else {
    r->two_over_x = 2.0 / x;
    const bool order_dominates = x < 17.0 || 1.348 * std::sqrt(x) <= nu;
    const double mu = r->order_fraction;
    if (nu <= kDebyeOrderFloor && order_dominates) {
      if (x > 12.0) {
        r->recurrence_start = kDebyeOrderFloor;
        r->log_upper = log_debye(x, mu + kDebyeOrderFloor + 1);
        r->log_lower = log_debye(x, mu + kDebyeOrderFloor);
      } else {
        int m = static_cast<int>(std::ceil(r->quarter_x_squared + 1.0));
        r->recurrence_start = m;
        r->log_upper = log_power_series(r, m + mu + 1.0);
        r->log_lower = log_power_series(r, m + mu);
      }
      log_value = recur_down(r);
    } else if (order_dominates) {
      r->working_order = nu;
      log_value = log_debye(x, nu);
    } else {
      log_value = log_scaled_large_argument(r);
      r->scaled = 1;
    }
  }
  if (r->scaled && r->form != 1) log_value += x;
  if (!r->scaled && r->form == 1) log_value -= x;
  if (r->form == 2) {
    r->result = log_value;
    return 0;
  }
  if (log_value < 709.782712893384) {
    r->result = exp_checked(log_value);
    return 0;
  }
  r->result = log_value;
  r->inaccurate = 1;
  return 1;
}

int log_bessel_i_extended(double z, double order, double* log_value) {
  if (is_missing(order) || order <= -1.0) return 1;
  BesselRequest r;
  r.x = z;
  r.form = 2;
  if (order >= 0.0) {
    r.order = order;
    if (log_bessel_i(&r) != 0) return 1;
    *log_value = r.result;
    return 0;
  }
  r.order = order + 1.0;
  if (log_bessel_i(&r) != 0) return 1;
  double log_next = r.result;  // log I_{ν+1}
  BesselRequest r2;
  r2.x = z;
  r2.form = 2;
  r2.order = order + 2.0;
  if (log_bessel_i(&r2) != 0) return 1;
  double log_weighted = std::log(2.0 * (order + 1.0) / z) + log_next;
  double pivot = std::fmax(log_weighted, r2.result);
  *log_value = pivot + std::log(exp_checked(log_weighted - pivot) + exp_checked(r2.result - pivot));
  return 0;
}
