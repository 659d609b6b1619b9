// Catalog numbers of the column labels shared by the tables of estimates (solutions, Estimates,
// Contrasts, LSMeans, Diffs): declared once here so that every table names a column alike.
#pragma once

#include <cstdint>

inline constexpr std::int32_t kEstimateLabel = 237;
inline constexpr std::int32_t kStdErrLabel = 238;
inline constexpr std::int32_t kDfLabel = 239;
inline constexpr std::int32_t kTValueLabel = 240;
inline constexpr std::int32_t kProbTLabel = 241;
inline constexpr std::int32_t kAlphaLabel = 242;
inline constexpr std::int32_t kLowerLabel = 243;
inline constexpr std::int32_t kUpperLabel = 244;
