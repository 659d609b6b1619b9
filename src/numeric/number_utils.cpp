// Array scans, the level-tree key order and the power with a status.
#include "numeric/number_utils.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "numeric/checked_math.h"
#include "qor/abi/missing_value.h"

void fill_doubles(double value, double* array, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) array[i] = value;
}

// A NaN is the only value unequal to itself, so this test depends on the compiler keeping IEEE
// comparisons.
int has_nan(const double* array, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (array[i] != array[i]) return 1;
  return 0;
}

// Narrower than has_nan: a NaN with a clear sign bit does not count here. Copying the bytes allows
// an unaligned array.
int has_missing_value(const void* array, std::int64_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(array);
  for (std::int64_t i = 0; i < n; ++i) {
    double w;
    std::memcpy(&w, bytes + 8 * i, 8);
    if (has_missing_value_bits(w)) return 1;
  }
  return 0;
}

namespace {
// Rank of a missing key: ._ 1, . 2, .A 3 ... .Z 28; byte 193 compares as a number (0).
int missing_rank(double key) {
  int kind = missing_kind(key);
  if (kind == kMissingByteUnderscore) return 1;
  if (kind == kMissingByteDot) return 2;
  if (kind == 193) return 0;
  // Smaller kinds rank higher: 190 gives 3 for .A and 165 gives 28 for .Z.
  return 193 - kind;
}

int sign_of(double d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

int compare_double_keys(double a, double b) {
  int rank_a = has_missing_exponent(a) ? missing_rank(a) : 0;
  int rank_b = has_missing_exponent(b) ? missing_rank(b) : 0;
  // Rank 0 stands for a number, which sorts after every missing key; values are compared only when
  // both ranks are 0.
  if (rank_a == 0) {
    if (rank_b != 0) return 1;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (rank_b == 0) return -1;
  return sign_of(rank_a - rank_b);
}
}  // namespace

int compare_keys(const void* key_a, const void* key_b, std::int64_t key_length, std::int64_t offset) {
  const unsigned char* a = static_cast<const unsigned char*>(key_a) + offset;
  const unsigned char* b = static_cast<const unsigned char*>(key_b) + offset;
  if (key_length < 0) {
    double da, db;
    std::memcpy(&da, a, 8);
    std::memcpy(&db, b, 8);
    return compare_double_keys(da, db);
  }
  if (key_length == 0) {
    std::int32_t ia, ib;
    std::memcpy(&ia, a, 4);
    std::memcpy(&ib, b, 4);
    // Comparing avoids the overflow a subtraction would have for -2147483648 against 1.
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
  }
  int c = std::memcmp(a, b, static_cast<size_t>(key_length));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

double power_with_status(double x, double y, PowerStatus* status) {
  *status = PowerStatus::kComputed;
  // Tested before y == 0, so 0^0 reports kZeroBase rather than 1.
  if (x == 0.0) {
    if (y > 0) return 0.0;
    *status = PowerStatus::kZeroBase;
    return missing_value();
  }
  if (y == 1.0) return x;
  if (y == 0.0) return 1.0;
  bool negative = x < 0;
  double ax = std::fabs(x);
  double c = std::fabs(y);
  bool integral = false, odd = false;
  long long i = 0;
  // The bound keeps the cast in range. A larger exponent never counts as integral, so
  // (-2)^3000000000 reports kNegativeBase.
  if (c < 2147483647.0) {
    i = static_cast<long long>(c);
    integral = c == static_cast<double>(i);
    odd = integral && (i & 1);
  }
  if (negative && !integral) {
    *status = PowerStatus::kNegativeBase;
    return missing_value();
  }
  if (ax == 1.0) return (negative && odd) ? -1.0 : 1.0;
  if (c >= 1.3407807929943e154) {
    // The result grows when |x| > 1 with positive y or |x| < 1 with negative y: 0.5^-1e200
    // overflows, 0.5^1e200 gives 0.
    if ((ax > 1) == (y > 0)) {
      *status = PowerStatus::kOverflow;
      return missing_value();
    }
    return 0.0;
  }
  // t estimates the logarithm of |x^y|, stretched slightly so that borderline cases count as out
  // of range. 10^309 gives about 711.5 and overflows; results below the smallest normal double
  // become 0.
  double t = 1.0000000000000007 * y * std::log(ax);
  if (t >= 709.782712893384) {
    *status = PowerStatus::kOverflow;
    return missing_value();
  }
  if (t <= -708.3964185) return 0.0;
  double result;
  if (integral && std::fabs(t) < 72.0873067782343) {
    double base = ax;
    result = 1.0;
    // Binary powering multiplies in the squares selected by the bits of i: 3^5 is 3 * 81 = 243. A
    // negative y takes the reciprocal at the end, so 2^-3 is 1 / 8.
    for (long long e = i; e != 0; e >>= 1) {
      if (e & 1) result *= base;
      base *= base;
    }
    if (y < 0) result = 1.0 / result;
  } else {
    result = pow_checked(ax, y);
  }
  return (negative && odd) ? -result : result;
}
