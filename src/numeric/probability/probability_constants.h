// Thresholds shared by the probability functions: the exponent range of exp_checked,
// the stand-ins for -infinity on the log scale and the convergence tolerances that
// several distributions agree on.
#pragma once

inline constexpr double kLogUnderflow = -708.3964185;      // exp below this is +0.0
inline constexpr double kLogOverflow = 709.782712893384;   // exp above this overflows
inline constexpr double kLargest = 1.7976931348623157e308;  // largest finite double
inline constexpr double kLogZero = -1.3407807929943e154;    // log of a probability that is 0
inline constexpr double kHuge = 1.3407807929943e154;        // sqrt of the largest double
inline constexpr double kSmallestNormal = 2.225073858507202e-308;
inline constexpr double kLogSqrtTwoPi = 0.9189385332046728;
inline constexpr double kLogTwo = 0.6931471805599453;
inline constexpr double kSearchTolerance = 1.053671212772351e-08;  // sqrt of the double epsilon / 1.41
inline constexpr double kHalfEpsilon = 5.551115123125785e-16;
inline constexpr double kFourEpsilon = 8.881784197001256e-16;
inline constexpr double kInt32Max = 2147483647.0;
