// Infinite and missing values of the inference statistics (.I and .M for infinite statistics) and the
// missing test they all share, plus the pieces the estimate and test routines have in
// common. Internal to src/inference/.
#pragma once

#include "inference/inference_record.h"
#include "qor/abi/missing_value.h"

// A value with all exponent bits set (every missing value, NaN and infinity) is missing.
inline bool counts_as_missing(double x) { return has_missing_exponent(x); }

inline double plus_infinity_statistic() { return special_missing_value('I'); }
inline double minus_infinity_statistic() { return special_missing_value('M'); }

// Two-sided p-value of t (with the record's DF under the t flag, else of z); missing
// when DF is 0 or the distribution routine fails.
double two_sided_p_value(const InferenceRecord* record, double t);

// Standard error, t value, t squared and p-value of an estimate e with usable variance v.
void set_estimate_statistics(InferenceRecord* record, double e, double v);
