// The request word that the distribution records carry: which outputs a call computes.
#pragma once

#include <cstdint>

using DistRequestMask = std::uint32_t;

inline constexpr DistRequestMask kRequestDistribution = 1;   // log cdf and log sf at x
inline constexpr DistRequestMask kRequestDensity = 2;        // log density at x
inline constexpr DistRequestMask kRequestLowerQuantile = 4;  // x of a lower-tail probability p
inline constexpr DistRequestMask kRequestUpperQuantile = 8;  // x of an upper-tail probability q
inline constexpr DistRequestMask kRequestAll = 15;
