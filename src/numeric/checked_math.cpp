// Checked power and exponential: fixed rational approximation of e^r on [-ln2/2, ln2/2]
// after one-step range reduction, scaled by 2^(k+1) through the exponent field.
#include "numeric/checked_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "host/structured_exception.h"
#include "qor/abi/missing_value.h"

namespace {
constexpr std::uint64_t kExponentMask = 0x7ff0000000000000ULL;
constexpr double kExpOverflow = 709.78271289339;
constexpr double kExpUnderflow = -708.3964185;
constexpr double kLargestDouble = 1.7976931348623157e+308;
constexpr double kInt32Max = 2147483647.0;
}  // namespace

double scale_binary_exponent(double x, int n) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  // Zero has exponent field 0; adding n = 1 to that field would turn 0.0 into 2^-1022.
  if (bits == 0) return 0.0;
  // The sum is signed so that a negative n can take it below 1 instead of wrapping. For 8.0 the
  // field is 1026, and n = -3 gives 1023, which is 1.0.
  long field = static_cast<long>((bits & kExponentMask) >> 52) + n;
  if (field > 2046) {
    double big = std::numeric_limits<double>::max();
    double inf = big * big;  // raises the overflow flag as the hardware would
    return std::signbit(x) ? -inf : inf;
  }
  if (field < 1) return 0.0;
  bits = (bits & ~kExponentMask) | (static_cast<std::uint64_t>(field) << 52);
  return std::bit_cast<double>(bits);
}

double split_binary_exponent(double x, int* e) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if ((bits & ~(1ULL << 63)) == 0) {
    *e = 0;
    return 0.0;
  }
  // For 8.0 the field is 1026, so e = 4 and the mantissa, given field 1022, is 0.5: 0.5 * 2^4 = 8.
  int field = static_cast<int>((bits & kExponentMask) >> 52);
  *e = field - 1022;
  bits = (bits & ~kExponentMask) | (static_cast<std::uint64_t>(1022) << 52);
  return std::bit_cast<double>(bits);
}

double exp_checked(double x) {
  // A NaN fails every range test below and would reach the conversion to int, which is undefined
  // for it.
  if (x != x) return x;
  if (x > kExpOverflow) raise_structured_exception(kExceptionFltOverflow);
  if (x < kExpUnderflow) return 0.0;
  if (std::fabs(x) < 2.710505e-20) return 1.0;
  if (x > kExpOverflow) return std::numeric_limits<double>::infinity();
  // k = x / ln 2 rounded half away from zero.
  int k = static_cast<int>(std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5));
  if (x < 0) k = -k;
  double r = k * -0.6931471805599453 + x;
  double z = r * r;
  double p = r * (0.25 + z * (0.006943600015117929 + z * 1.6520330026827912e-05));
  double q = 0.5 + z * (0.05555386669690012 + z * 0.0004958628849054413);
  // 0.5 + p / (q - p) is half of e^r, hence k + 1. For x = 1, k = 1 and r = 0.3069; the sum is
  // 0.6796, and 0.6796 * 2^2 = 2.718.
  return scale_binary_exponent(0.5 + p / (q - p), k + 1);
}

double pow_checked(double x, double y) {
  if (x == 0.0) return y == 0.0 ? 1.0 : 0.0;
  if (x != x || y != y) return missing_value();
  // Exponents this large would not fit the conversion to int below, so they go through the
  // logarithm.
  if (y < -kInt32Max || y > kInt32Max) {
    if (x < 0) {
      raise_structured_exception(kExceptionNegativeBasePower);
      return kLargestDouble;
    }
    double t = std::log(x) * y;
    if (t > 709.782712893384) {
      raise_structured_exception(kExceptionFltOverflow);
      return kLargestDouble;
    }
    if (t < kExpUnderflow) return 0.0;
    return exp_checked(t);
  }
  int h = static_cast<int>(y);
  if (y == static_cast<double>(h)) {
    double result = 1.0;
    double base = h < 0 ? 1.0 / x : x;
    // -(INT_MIN) does not fit: work on the magnitude as unsigned.
    unsigned e = h < 0 ? 0u - static_cast<unsigned>(h) : static_cast<unsigned>(h);
    for (;;) {
      if (e & 1u) result *= base;
      e /= 2;
      // Leaving before the squaring avoids a last square that no product needs and that could
      // overflow. For 3^5, e runs 5, 2, 1: result becomes 3, stays 3 while base goes 9, 81, then
      // becomes 243.
      if (e == 0) break;
      base *= base;
    }
    return result;
  }
  if (x < 0) {
    raise_structured_exception(kExceptionNegativeBasePower);
    return kLargestDouble;
  }
  if (std::isinf(x)) return y > 0 ? x : 0.0;
  // l is the base-2 logarithm of the result: 1024 is past the largest double, and at -1075 or less
  // the result is at most half the smallest subnormal.
  double l = y * std::log2(x);
  if (l >= 1024.0) return missing_value();
  if (l <= -1075.0) return 0.0;
  return std::pow(x, y);
}
