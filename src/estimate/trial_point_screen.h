// Screens the RANDOM-side values of a trial parameter point before any block is formed:
// variances that must be positive and structures that would not be covariance matrices.
// Runs at the start of every objective evaluation; a failure rejects the point only.
#pragma once

#include <cstdint>

#include "mme/cov_parameter_layout.h"

enum class ScreenCode : std::int32_t {
  accepted = 0,
  outside = 5,     // an unheld VC variance at or below 0 (reported to the optimizer as 0)
  not_positive_definite = 1,  // CS covariance at or below -v/t, UN/CHOL diagonal below its floor
};

struct ScreenResult {
  ScreenCode code = ScreenCode::accepted;
  std::int32_t parameter = -1;  // the parameter that failed
};

// Checks every group of every term of `layout` in the parameter vector `params`; `held` holds
// one flag per parameter (null: none held). A held value is never checked, and it exempts
// only its own group. A comparison with a NaN never fails.
ScreenResult screen_trial_point(const CovParameterLayout& layout, const double* params,
                                const std::uint8_t* held);
