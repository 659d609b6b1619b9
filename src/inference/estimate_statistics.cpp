// Statistics of one estimate and its variance: standard error, t or z value, two-sided
// p-value and confidence limits, and the special values of a row whose variance cannot
// be used. Called per row by the solution, estimate and LS-means writers.
//
// A variance is used whenever it is positive. Whether a column of the equations counts is
// decided where they are factored, relative to the column's own diagonal: a dropped pivot
// leaves an exact zero row and column in C-, so an estimate with no variance has exactly 0,
// and any positive value is a variance in the estimate's units (a covariate in units of 1e5
// gives its slope a variance near 1e-13). An estimate with no variance counts as 0 when it
// is within the tolerance of the size of the terms it sums (InferenceRecord::magnitude).
#include <cmath>

#include "inference/inference_record.h"
#include "inference/statistic_values.h"
#include "qor/abi/missing_value.h"
#include "numeric/probability/inference_probability.h"

double two_sided_p_value(const InferenceRecord* record, double t) {
  double p;
  if (record->t_statistic) {
    if (record->df == 0.0) return missing_value();
    p = prob_f_upper(t * t, 1.0, record->df);
  } else {
    p = prob_chisq_upper(t * t, 1);
  }
  if (!counts_as_missing(p) && p < 0.0) return missing_value();
  return p;
}

void set_estimate_statistics(InferenceRecord* record, double e, double v) {
  record->standard_error = std::sqrt(v);
  record->t_value = e / record->standard_error;
  record->statistic = record->t_value * record->t_value;
  record->p_value = two_sided_p_value(record, record->t_value);
}

void compute_confidence_limits(InferenceRecord* record) {
  record->lower = missing_value();
  record->upper = missing_value();
  if (!record->confidence_limits || counts_as_missing(record->alpha)) return;
  if (record->alpha <= 0.0 || record->alpha >= 1.0) record->alpha = 0.05;
  double level = record->sidedness != kTwoSided ? 1.0 - record->alpha : 1.0 - record->alpha / 2.0;
  double q;
  if (record->t_statistic) {
    if (counts_as_missing(record->df) || quantile_t(level, record->df, &q) != 0) return;
  } else {
    q = quantile_normal(level);
  }
  if (counts_as_missing(q) || counts_as_missing(record->standard_error)) return;
  double w = q * record->standard_error;
  record->lower = record->sidedness == kLowerTail ? missing_value() : record->estimate - w;
  record->upper = record->sidedness == kUpperTail ? missing_value() : record->estimate + w;
}

void fill_missing_inference(InferenceRecord* record) {
  double v = record->variance_cell != nullptr ? record->variance_cell[0] : missing_value();
  double e = record->estimate;
  double dot = missing_value();
  if (counts_as_missing(v) || v < 0.0) {
    record->standard_error = record->t_value = record->statistic = record->p_value = dot;
  } else if (counts_as_missing(e) || counts_as_missing(record->df) ||
             std::fabs(e) <= record->tolerance * record->magnitude) {
    record->standard_error = record->t_value = record->statistic = record->p_value = dot;
    record->df = dot;
  } else if (v == 0.0 && e == 0.0) {
    record->df = record->t_value = record->statistic = record->p_value = dot;
    record->standard_error = 0.0;
  } else {
    record->standard_error = 0.0;
    if (record->df == 0.0) {
      record->t_value = record->statistic = record->p_value = dot;
    } else {
      double infinite = e > 0.0 ? plus_infinity_statistic() : minus_infinity_statistic();
      record->t_value = record->statistic = infinite;
      record->p_value = 0.0;
    }
  }
  record->lower = record->upper = record->alpha = record->chi_square_p_value = dot;
}

void preset_inference_missing(InferenceRecord* record) {
  const double dot = missing_value();
  record->estimate = record->standard_error = record->numerator_df = record->df = dot;
  record->t_value = record->p_value = record->alpha = record->lower = record->upper = dot;
  if (record->chi_square) record->statistic = record->chi_square_p_value = dot;
}

void estimate_inference(InferenceRecord* record, int j) {
  double e;
  if (record->solution != nullptr) {
    e = record->solution[j];
    if (record->estimate_cell != nullptr) record->estimate_cell[0] = e;
  } else {
    e = record->estimate_cell != nullptr ? record->estimate_cell[0] : missing_value();
  }
  record->estimate = e;
  record->magnitude = std::fabs(e);
  double v = record->variance_cell != nullptr ? record->variance_cell[0] : missing_value();
  if (counts_as_missing(v) || !(v > 0.0)) {
    fill_missing_inference(record);
    return;
  }
  set_estimate_statistics(record, e, v);
  compute_confidence_limits(record);
}
