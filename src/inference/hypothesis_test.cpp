// Statistics of a set of L rows: the estimate form (L b, its standard error, t or z,
// limits) for a single row and the test form (rank of L C- L', Wald statistic, F and its
// p-value) for a hypothesis. Called per row by the tests, contrasts and LS-means writers.
#include <cmath>
#include <cstdint>
#include <vector>

#include "inference/inference_record.h"
#include "inference/statistic_values.h"
#include "numeric/packed_kernels.h"
#include "numeric/probability/inference_probability.h"
#include "numeric/sweep_range.h"
#include "numeric/vector_kernels.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"

namespace {

// The sum of |l_j s_j|: the size of the terms whose sum is the estimate L s.
double absolute_dot_product(const double* l, const double* s, int count) {
  double sum = 0.0;
  for (int j = 0; j < count; ++j) sum += std::fabs(l[j] * s[j]);
  return sum;
}

// L C- L' of the record's rows into the variance cell, times scale when it is given.
// False when the equations cannot compute it.
bool compute_hypothesis_variance(InferenceRecord* record, double scale) {
  qor::abi::MatrixObject* c = record->equations;
  if (c == nullptr || c->methods == nullptr || c->methods->mx_lcl == nullptr ||
      record->variance_cell == nullptr)
    return false;
  if (equations_lcl(c, record->l_rows, record->variance_cell, record->rows, qor::abi::kPackedLowerByRows) != 0)
    return false;
  const std::int64_t g = record->rows;
  if (!counts_as_missing(scale)) {
    scale_vector(record->variance_cell, record->variance_cell,
                 static_cast<int>(g * (g + 1) / 2), scale);
  }
  // Past the largest double, L C- L' holds no variance: the writer reports the test.
  for (std::int64_t k = 0; k < g * (g + 1) / 2; ++k)
    if (std::isinf(record->variance_cell[k])) record->overflowed = 1;
  return true;
}

void mark_variance_unusable(InferenceRecord* record) {
  if (record->variance_cell != nullptr) record->variance_cell[0] = missing_value();
}

void test_single_estimate(InferenceRecord* record, double scale) {
  double e = record->solution != nullptr
                 ? dot_product(record->l_rows, record->solution, record->coefficients)
                 : (record->estimate_cell != nullptr ? record->estimate_cell[0] : missing_value());
  if (record->estimate_cell != nullptr) record->estimate_cell[0] = e;
  record->estimate = e;
  if (std::isinf(e)) record->overflowed = 1;
  record->magnitude = record->solution != nullptr ? absolute_dot_product(record->l_rows, record->solution, record->coefficients)
                                                  : std::fabs(e);
  if (!compute_hypothesis_variance(record, scale)) mark_variance_unusable(record);
  double v = record->variance_cell != nullptr ? record->variance_cell[0] : missing_value();
  if (counts_as_missing(v) || !(v > 0.0)) {
    fill_missing_inference(record);
    return;
  }
  set_estimate_statistics(record, e, v);
  if (record->sidedness != kTwoSided && !counts_as_missing(record->p_value)) {
    const bool toward = record->sidedness == kUpperTail ? record->t_value > 0.0 : record->t_value < 0.0;
    record->p_value = toward ? record->p_value / 2.0 : 1.0 - record->p_value / 2.0;
  }
  compute_confidence_limits(record);
}

void set_test_statistics_missing(InferenceRecord* record) {
  record->statistic = record->t_value = record->p_value = missing_value();
}

void test_linear_hypothesis(InferenceRecord* record, double scale) {
  int g = record->rows;
  // The writer normally provides every buffer; a missing one is made here, not read.
  std::vector<double> own_lb, own_work;
  double* lb = record->estimate_cell;
  if (lb == nullptr) {
    own_lb.assign(static_cast<std::size_t>(g), missing_value());
    lb = own_lb.data();
  }
  if (record->solution != nullptr)
    multiply_dense(record->l_rows, record->solution, lb, g, record->coefficients, 1);
  for (int k = 0; k < g; ++k)
    if (std::isinf(lb[k])) record->overflowed = 1;
  if (!compute_hypothesis_variance(record, scale)) {
    record->numerator_df = record->df = missing_value();
    set_test_statistics_missing(record);
    return;
  }
  // A CONTRAST can have more rows than the status string of the BY group holds.
  std::vector<char> wider_status;
  char* status = record->pivot_status;
  if (status == nullptr || record->pivot_status_length < g) {
    wider_status.assign(static_cast<std::size_t>(g) + 1, '0');
    status = wider_status.data();
  }
  double* work = record->sweep_work;
  if (work == nullptr) {
    own_work.assign(2 * static_cast<std::size_t>(g), 0.0);
    work = own_work.data();
  }
  int rank = sweep_range(record->variance_cell, 0, g - 1, g, status, work, work + g,
                         record->tolerance, nullptr, "zd0", nullptr, 0);
  double w = packed_quadratic_form(lb, record->variance_cell, g, 1);
  if (rank == 0) {
    record->numerator_df = record->df = missing_value();
    set_test_statistics_missing(record);
    return;
  }
  record->numerator_df = rank;
  if (counts_as_missing(w) || w < 0.0) {
    // The generalized inverse lost its definiteness: no test rather than a false one.
    set_test_statistics_missing(record);
    record->negative_wald_count += w < 0.0 ? 1 : 0;
    return;
  }
  record->statistic = w;
  record->t_value = w / rank;
  double p;
  if (counts_as_missing(record->df))
    p = prob_chisq_upper(w, rank);
  else if (record->df == 0.0)
    p = missing_value();
  else
    p = prob_f_upper(record->t_value, rank, record->df);
  record->p_value = !counts_as_missing(p) && p < 0.0 ? missing_value() : p;
}

void complete_chi_square(InferenceRecord* record) {
  if (!record->chi_square) {
    record->statistic = record->chi_square_p_value = missing_value();
    return;
  }
  if (counts_as_missing(record->numerator_df) || counts_as_missing(record->statistic)) {
    record->chi_square_p_value = missing_value();
    return;
  }
  double p = prob_chisq_upper(record->statistic, static_cast<int>(record->numerator_df));
  record->chi_square_p_value = !counts_as_missing(p) && p < 0.0 ? missing_value() : p;
}

}  // namespace

void hypothesis_test(InferenceRecord* record, double scale) {
  record->overflowed = 0;
  if (record->rows <= 0) {
    if (record->variance_cell != nullptr) record->variance_cell[0] = 0.0;
    record->estimate = 0.0;
    record->magnitude = 0.0;
    fill_missing_inference(record);
    return;
  }
  if (record->t_statistic || record->estimate_form)
    test_single_estimate(record, scale);
  else
    test_linear_hypothesis(record, scale);
  complete_chi_square(record);
}
