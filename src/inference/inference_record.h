// The records every result statistic is computed from: the per-table InferenceRecord a
// table writer fills row by row, and the per-BY-group InferenceWork with the fixed
// effects' degrees of freedom and the pivot-status string. Declares the routines that
// turn a record's inputs into estimates, tests, p-values and confidence limits.
#pragma once

#include <cstdint>

namespace qor::abi {
struct MatrixObject;
}

// Sidedness of an estimate's test: two-sided, or one-sided with the alternative above zero
// (upper tail; its confidence limit is a lower bound) or below zero (lower tail; an upper bound).
inline constexpr std::int32_t kTwoSided = 0;
inline constexpr std::int32_t kUpperTail = 1;
inline constexpr std::int32_t kLowerTail = 2;

// Inputs are set by the writer; result fields are overwritten by every call.
struct InferenceRecord {
  std::int32_t rows;             // number of L rows G
  std::int32_t coefficients;     // coefficients H per L row (p by default)
  const double* l_rows;          // G x H, row by row
  qor::abi::MatrixObject* equations;       // source of L C- L'
  const double* solution;        // [b; u]; null: the estimate cell is the estimate
  std::uint8_t t_statistic;      // t with the record's DF (else z)
  std::uint8_t estimate_form;    // one estimate row with a z statistic
  std::uint8_t chi_square;       // also the Wald chi-square and its p-value
  std::uint8_t confidence_limits;
  std::int32_t ddf_method;       // always 0: DF comes from the df field
  std::int32_t sidedness;        // kTwoSided, kUpperTail or kLowerTail
  char* pivot_status;            // status string of the sweep of L C- L'
  double numerator_df;           // rank of the hypothesis
  double df;                     // DF of t, or denominator DF of F
  double alpha;                  // confidence level 1 - alpha
  double tolerance;              // pivot tolerance of the sweep; relative size of an estimate taken as 0
  double* sweep_work;            // at least 2 G doubles
  double* estimate_cell;         // estimate, or Lb (G values) in the test form
  double* variance_cell;         // variance, or packed L C- L' (G(G+1)/2 values)
  double estimate;
  double standard_error;
  double statistic;              // t squared, or the Wald chi-square
  double t_value;                // t or z; F in the test form
  double p_value;
  double chi_square_p_value;
  double lower;
  double upper;
  // Appended fields.
  std::int32_t pivot_status_length;  // characters available at pivot_status
  std::int32_t negative_wald_count;  // tests whose Wald statistic came out negative
  std::int32_t overflowed;           // set by a test whose L b or L C- L' overflowed
  double magnitude;                  // size of the terms the estimate sums (sum |l_j b_j|), in its
                                     // units: with no variance, |estimate| <= tolerance x this is 0
};

struct InferenceWork {
  double* effect_df;    // denominator DF per fixed effect
  double* ddf_values;   // MODEL DDF= value per fixed effect, missing where none
  double ddf_bound;     // residual DF, or missing / .I under DDFM=NONE
  char* pivot_status;   // p + q + 1 characters
  std::int32_t pivot_status_length;
};

// Statistics of parameter j of the solution vector, or of the record's estimate cell.
void estimate_inference(InferenceRecord* record, int j);

// Statistics of the record's L rows: the estimate form for one row (t or z), else the
// test form (F or Wald chi-square). scale: the residual variance that multiplies
// L C- L' when the equations are kept scaled by it, else the missing value.
void hypothesis_test(InferenceRecord* record, double scale);

// Completes a row whose variance cannot be used (missing, or not positive): special missing
// values throughout.
void fill_missing_inference(InferenceRecord* record);

// Every result of a row that is not computed (a row that is not estimable): estimate,
// standard error, both DF, t or F, p-value, alpha and limits missing; with the chi-square
// flag also the statistic and its p-value.
void preset_inference_missing(InferenceRecord* record);

// Confidence limits of the record's estimate and standard error (shared by the estimate
// routines); resets an alpha outside (0, 1) to 0.05.
void compute_confidence_limits(InferenceRecord* record);
