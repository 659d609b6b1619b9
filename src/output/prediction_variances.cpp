// Variances of single observations for the OUTPUT data set (see prediction_variances.h).
//   r   = R(l, l) of the observation's group block (or sigma^2), before the weight;
//   V   = sum over the RANDOM terms of z_t' G_t z_t + r, z_t the row's entries of term t
//         within its subject and group, G_t the term's block of that group;
//   v   = a' C- a, a the row's entries; C- on the pattern of C from the selected inverse,
//         which holds every pair of columns of a row that went into C.
// Work: the G and R blocks of one BY group and C- on C's pattern (as many values as C stores).
#include "output/prediction_variances.h"

#include <algorithm>
#include <cassert>

#include "mme/cov_parameter_layout.h"
#include "mme/g_blocks.h"
#include "mme/r_blocks.h"
#include "numeric/packed_index.h"
#include "qor/abi/missing_value.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"
#include "state/group_results.h"
#include "state/group_work.h"

namespace {

inline std::int64_t packed_at(std::int64_t i, std::int64_t k) { return packed_index(i, k); }

bool present(double x) { return !has_missing_exponent(x); }

// Replaces the lower-triangular factor L in `block` (packed by rows) by L L', rows from the
// last to the first and, within row i, columns from i down to 0, so that every element of L
// is read before it is overwritten.
void multiply_factor_by_transpose(std::vector<double>& block, std::int32_t t) {
  for (std::int32_t i = t - 1; i >= 0; --i) {
    for (std::int32_t j = i; j >= 0; --j) {
      double sum = 0.0;
      for (std::int32_t k = 0; k <= j; ++k) sum += block[packed_at(i, k)] * block[packed_at(j, k)];
      block[packed_at(i, j)] = sum;
    }
  }
}

}  // namespace

PredictionVariances::PredictionVariances(const GroupWork& work, const GroupResults& results, const Needs& needs)
    : work_(work), p_(work.p), scale_(1.0), sigma2_(results.residual_variance) {
  const CovParameterLayout* layout = work.cov_layout;
  const double* params = work.covparm_work;
  if (work.residual_scale) scale_ = present(sigma2_) && sigma2_ > 0.0 ? sigma2_ : missing_value();

  if (needs.marginal_variance && layout != nullptr && params != nullptr) {
    for (const CovTermLayout& term : layout->terms) {
      g_block_start_.push_back(static_cast<std::int32_t>(g_blocks_.size()));
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        std::vector<double> block(static_cast<std::size_t>(std::max<std::int64_t>(g_block_value_count(term), 0)), 0.0);
        if (!form_g_block(term, params + term_parameter(term, g, 0), block.data())) block.clear();
        if (term.kind == CovKind::un || term.kind == CovKind::chol) multiply_factor_by_transpose(block, term.block_order);
        g_blocks_.push_back(std::move(block));
      }
    }
  }
  if (needs.residual_variance && layout != nullptr && layout->has_repeated && params != nullptr) {
    r_order_ = layout->repeated.block_order;
    for (std::int32_t g = 0; g < layout->repeated.group_count; ++g) {
      std::vector<double> block(static_cast<std::size_t>(r_order_) * (r_order_ + 1) / 2, 0.0);
      if (!form_r_block(*layout, params, g, RBlockScale::absolute, sigma2_, block.data())) block.clear();
      r_blocks_.push_back(std::move(block));
    }
  }
  if (needs.prediction_variance && work.mme_matrix != nullptr) {
    have_c_inverse_ = c_inverse_.compute(work.mme_matrix) == 0;
  }
}

double PredictionVariances::residual_variance(std::int32_t repeated_slot) const {
  const CovParameterLayout* layout = work_.cov_layout;
  if (layout == nullptr || !layout->has_repeated) return sigma2_;
  if (repeated_slot < 0 || r_order_ <= 0) return missing_value();
  const std::size_t group = static_cast<std::size_t>(repeated_slot / r_order_);
  const std::int32_t level = repeated_slot % r_order_;
  if (group >= r_blocks_.size() || r_blocks_[group].empty()) return missing_value();
  return r_blocks_[group][static_cast<std::size_t>(packed_at(level, level))];
}

double PredictionVariances::random_variance(const DesignRowEntries& row) const {
  const CovParameterLayout* layout = work_.cov_layout;
  if (row.count == row.fixed_count) return 0.0;
  if (layout == nullptr || g_block_start_.size() != layout->terms.size()) return missing_value();
  // Each random entry: its term, subject, group and position k within the term's block.
  struct Place {
    std::size_t term;
    std::int64_t subject;
    std::int32_t group;
    std::int32_t k;
    double value;
  };
  std::vector<Place> places;
  places.reserve(static_cast<std::size_t>(row.count - row.fixed_count));
  for (std::int32_t a = row.fixed_count; a < row.count; ++a) {
    const std::int64_t j = static_cast<std::int64_t>(row.columns[a]) - p_;
    std::size_t t = 0;
    while (t < layout->terms.size() &&
           !(j >= layout->terms[t].first_random_column &&
             j < layout->terms[t].first_random_column + layout->terms[t].column_count)) {
      ++t;
    }
    if (t == layout->terms.size()) return missing_value();
    const CovTermLayout& term = layout->terms[t];
    const std::int64_t local = j - term.first_random_column;
    const std::int64_t within = local % term.columns_per_subject;
    places.push_back({t, local / term.columns_per_subject, static_cast<std::int32_t>(within / term.block_order),
                      static_cast<std::int32_t>(within % term.block_order), row.values[a]});
  }
  double sum = 0.0;
  for (std::size_t a = 0; a < places.size(); ++a) {
    const Place& pa = places[a];
    const CovTermLayout& term = layout->terms[pa.term];
    const std::vector<double>& block = g_blocks_[static_cast<std::size_t>(g_block_start_[pa.term] + pa.group)];
    if (block.empty()) return missing_value();
    for (std::size_t b = 0; b < places.size(); ++b) {
      const Place& pb = places[b];
      if (pb.term != pa.term || pb.subject != pa.subject || pb.group != pa.group) continue;
      double g = 0.0;
      if (term.storage == GBlockStorage::diagonal) {
        g = pa.k == pb.k ? block[static_cast<std::size_t>(pa.k)] : 0.0;
      } else {
        g = block[static_cast<std::size_t>(packed_at(pa.k, pb.k))];
      }
      sum += pa.value * g * pb.value;
    }
  }
  return sum;
}

double PredictionVariances::quadratic_form_on_pattern(const DesignRowEntries& row, std::int32_t count,
                                                      bool* complete) const {
  double sum = 0.0;
  *complete = false;
  for (std::int32_t a = 0; a < count; ++a) {
    for (std::int32_t b = 0; b < count; ++b) {
      const double* entry = c_inverse_.find(row.columns[a], row.columns[b]);
      if (entry == nullptr) return missing_value();
      sum += row.values[a] * *entry * row.values[b];
    }
  }
  *complete = true;
  return sum;
}

double PredictionVariances::quadratic_form_by_solve(const DesignRowEntries& row, std::int32_t count) {
  qor::abi::MatrixObject* c = work_.mme_matrix;
  if (c == nullptr || c->methods == nullptr || c->methods->mx_lcl == nullptr) return missing_value();
  dense_row_.assign(static_cast<std::size_t>(c->order), 0.0);
  for (std::int32_t a = 0; a < count; ++a) {
    if (row.columns[a] < 0 || row.columns[a] >= c->order) return missing_value();
    dense_row_[static_cast<std::size_t>(row.columns[a])] += row.values[a];
  }
  double result = missing_value();  // a failed call leaves no stale value
  if (equations_lcl(c, dense_row_.data(), &result, 1, 22) != 0) return missing_value();
  return result;
}

double PredictionVariances::prediction_variance(const DesignRowEntries& row, bool with_random) {
  if (!present(scale_)) return missing_value();
  const std::int32_t count = with_random ? row.count : row.fixed_count;
  bool complete = false;
  double v = have_c_inverse_ ? quadratic_form_on_pattern(row, count, &complete) : missing_value();
  if (!complete) v = quadratic_form_by_solve(row, count);
  return present(v) ? v * scale_ : missing_value();
}
