// C v and C's diagonal from the usable records: f x x' summed record by record (f = w / e, or
// with a REPEATED structure X_s' W_s^1/2 R_s^-1 W_s^1/2 X_s subject by subject), plus the
// G-inverse blocks term by term, subject by subject, group by group. Runs once per iteration
// of the solve over the data; a product costs one sequential pass over the records.
#include "mme/data_operator.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "mme/cov_parameter_layout.h"
#include "mme/equation_sums.h"
#include "mme/g_block_walk.h"
#include "mme/mixed_model_equations.h"
#include "mme/response_shift.h"
#include "numeric/packed_index.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {

// Shared gate for forming, inverting and walking the G blocks. A null layout, an empty term list
// or zero random columns means there are no blocks, so prepare, add_g_diagonal and
// multiply_g_blocks agree on when to leave them out.
bool has_random_terms(const GroupWork& work) {
  return work.cov_layout != nullptr && !work.cov_layout->terms.empty() && work.q > 0;
}

}  // namespace

DataOperator::DataOperator(const FitContext& fit) : fit_(fit), record_(make_equation_record(fit.work)) {}

// Has to succeed before the other methods run: it sets the scale of the record path, leaves the G
// blocks inverted for the block walks, and creates subjects_, whose presence selects the
// subject-by-subject path in accumulate_diagonal and multiply.
bool DataOperator::prepare() {
  const bool repeated = fit_.work.cov_layout != nullptr && fit_.work.cov_layout->has_repeated;
  // A residual variance of 4 gives 0.25 here, unless that variance is factored out of the
  // equations, when the scale is 1. Only the record path reads this value.
  record_scale_ = fit_.work.residual_scale ? 1.0 : 1.0 / fit_.results.residual_variance;
  if (has_random_terms(fit_.work) && form_invert_g_blocks(fit_, 0) != 0) return false;
  if (repeated) subjects_ = std::make_unique<RepeatedSubjects>(fit_);
  return true;
}

// Adds into diagonal, rhs and shifted_rhs without clearing them, so the caller supplies their
// starting values. The G-inverse part of the diagonal comes separately from add_g_diagonal.
void DataOperator::accumulate_diagonal(double* diagonal, double* rhs, AbiMatrix* fixed, double* shifted_rhs) {
  const GroupWork& work = fit_.work;
  const auto shift_of = [&](const EquationRecord& r) {
    return shifted_rhs != nullptr ? record_shift(work, r.columns.data(), r.values.data(), r.entries) : 0.0;
  };
  const std::int32_t p = fit_.work.p;
  std::optional<EquationSums> fixed_sums;
  if (fixed != nullptr) fixed_sums.emplace(p, p, fit_.work.spill_records);
  // Restarted on each call so that a second pass does not count the log weights twice; it stays 0
  // when no weight is given.
  fit_.results.fit_sums.sum_log_weights = 0.0;
  if (subjects_ != nullptr) {
    std::vector<double> scaled, shifted_scaled, shifts;
    subjects_->visit_all([&](const SubjectRecords& sr) {
      const std::int32_t t = sr.count;
      // t_a = sum_b rho_ab f_b y_b: the subject's part of R^-1 W^1/2 y (and of the response
      // less its shift x'c, when the solve takes that one).
      scaled.assign(static_cast<std::size_t>(t), 0.0);
      shifted_scaled.assign(static_cast<std::size_t>(t), 0.0);
      shifts.resize(static_cast<std::size_t>(t));
      // The shifts are taken once per record here because the double loop below uses each of them
      // t times.
      for (std::int32_t b = 0; b < t; ++b) shifts[static_cast<std::size_t>(b)] = shift_of(sr.records[b]);
      for (std::int32_t a = 0; a < t; ++a) {
        for (std::int32_t b = 0; b < t; ++b) {
          // The inverse is symmetric and is read from its lower triangle, so the larger index
          // becomes the row: a = 0, b = 2 reads entry (2, 0).
          const std::int32_t i = a > b ? a : b, j = a > b ? b : a;
          // Carries the root weight of b only; that of a is applied when scaled[a] is scattered
          // into the right-hand side.
          const double rho = sr.r_inverse[packed_lower_index(i, j)] * sr.root_weights[b];
          scaled[a] += rho * sr.records[b].response();
          shifted_scaled[a] += rho * (sr.records[b].response() - shifts[static_cast<std::size_t>(b)]);
        }
      }
      for (std::int32_t a = 0; a < t; ++a) {
        const EquationRecord& ra = sr.records[a];
        if (fit_.options.weight_given) fit_.results.fit_sums.sum_log_weights += std::log(ra.weight());
        // The squared root weight is the record's full weight. R^-1 does not enter these
        // cross-products, unlike the diagonal and right-hand side of the same subject.
        if (fixed != nullptr) add_fixed_crossproducts(ra, p, sr.root_weights[a] * sr.root_weights[a], *fixed_sums);
        for (std::int32_t k = 0; k < ra.entries; ++k) {
          rhs[ra.columns[k]] += sr.root_weights[a] * ra.values[k] * scaled[a];
          if (shifted_rhs != nullptr) shifted_rhs[ra.columns[k]] += sr.root_weights[a] * ra.values[k] * shifted_scaled[a];
        }
        // A diagonal element is the sum over all ordered pairs (a, b) of x_a rho_ab x_b, so both
        // (a, b) and (b, a) must be visited. With two records having x = 1, unit weights and an
        // inverse of 2 on the diagonal and -1 off it, the column gets 2 - 1 - 1 + 2 = 2.
        for (std::int32_t b = 0; b < t; ++b) {
          const EquationRecord& rb = sr.records[b];
          const std::int32_t i = a > b ? a : b, j = a > b ? b : a;
          const double rho = sr.root_weights[a] * sr.r_inverse[packed_lower_index(i, j)] *
                             sr.root_weights[b];
          // Both records list their columns in ascending order: merge them.
          std::int32_t k = 0, l = 0;
          // A column present in only one of the two records adds nothing, so the smaller column is
          // passed over. Columns {0, 3} and {0, 5} meet at 0 only.
          while (k < ra.entries && l < rb.entries) {
            if (ra.columns[k] < rb.columns[l]) {
              ++k;
            } else if (rb.columns[l] < ra.columns[k]) {
              ++l;
            } else {
              diagonal[ra.columns[k]] += ra.values[k] * rho * rb.values[l];
              ++k;
              ++l;
            }
          }
        }
      }
    });
  } else {
    rewind_usable_records(fit_.work);
    for (std::int64_t n = 0; n < fit_.work.spill_records; ++n) {
      if (read_usable_record(fit_.work, &record_) != 0) continue;
      double f = record_scale_;
      // The weight multiplies the residual scale, but the log sum takes the weight alone: scale
      // 0.25 and weight 2 give f = 0.5 and add log 2.
      if (fit_.options.weight_given) {
        const double w = record_.weight();
        f *= w;
        fit_.results.fit_sums.sum_log_weights += std::log(w);
      }
      const double fy = f * record_.response();
      const double shifted_fy = f * (record_.response() - shift_of(record_));
      for (std::int32_t k = 0; k < record_.entries; ++k) {
        const double x = record_.values[k];
        diagonal[record_.columns[k]] += f * x * x;
        rhs[record_.columns[k]] += fy * x;
        if (shifted_rhs != nullptr) shifted_rhs[record_.columns[k]] += shifted_fy * x;
      }
      if (fixed != nullptr) add_fixed_crossproducts(record_, p, f, *fixed_sums);
    }
  }
  // The sparse object is filled only now, once either path has added its last record.
  if (fixed != nullptr) fixed_sums->finish(fixed, nullptr);
}

void DataOperator::add_g_diagonal(double* diagonal) const {
  if (!has_random_terms(fit_.work)) return;
  walk_g_block_columns(fit_.work, fit_.work.p, [&](const AbiMatrix& b, const CovTermLayout& term, std::int64_t base) {
    // Diagonal storage keeps element k at position k, while the packed triangle keeps it at the
    // end of row k: for k = 2 that is position 2 against position 5.
    const bool diagonal_storage = term.storage == GBlockStorage::diagonal;
    for (std::int32_t k = 0; k < term.block_order; ++k)
      diagonal[base + k] += diagonal_storage ? b.values[k] : b.values[packed_lower_index(k, k)];
  });
}

// Clears all p + q elements first, since both parts below only add. The input and output must
// therefore be separate arrays.
void DataOperator::multiply(const double* v, double* out) {
  std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(fit_.work.pq));
  if (subjects_ != nullptr) {
    multiply_subjects(v, out);
  } else {
    multiply_records(v, out);
  }
  multiply_g_blocks(v, out);
}

void DataOperator::multiply_records(const double* v, double* out) {
  rewind_usable_records(fit_.work);
  for (std::int64_t n = 0; n < fit_.work.spill_records; ++n) {
    if (read_usable_record(fit_.work, &record_) != 0) continue;
    const std::int32_t* col = record_.columns.data();
    const double* x = record_.values.data();
    // f x (x'v): the record's part of X'WX v, one dot product and one scatter.
    double xv = 0.0;
    for (std::int32_t k = 0; k < record_.entries; ++k) xv += x[k] * v[col[k]];
    // Builds the same factor as accumulate_diagonal; the two must stay in step, or the diagonal
    // would no longer belong to the operator applied here.
    double f = record_scale_;
    if (fit_.options.weight_given) f *= record_.weight();
    // Scaling the dot product once replaces a multiplication per entry. With x = (1, 2), v = (3,
    // 1) and f = 0.5, x'v = 5 becomes 2.5 and the scatter adds 2.5 and 5.
    xv *= f;
    for (std::int32_t k = 0; k < record_.entries; ++k) out[col[k]] += x[k] * xv;
  }
}

void DataOperator::multiply_subjects(const double* v, double* out) {
  // Declared outside the visit so that their storage is reused from one subject to the next; the
  // assigns inside clear the previous subject's sums.
  std::vector<double> z, u;
  subjects_->visit_all([&](const SubjectRecords& sr) {
    const std::int32_t t = sr.count;
    // z = W^1/2 X v, u = R^-1 z, out += X' W^1/2 u.
    z.assign(static_cast<std::size_t>(t), 0.0);
    u.assign(static_cast<std::size_t>(t), 0.0);
    for (std::int32_t a = 0; a < t; ++a) {
      const EquationRecord& r = sr.records[a];
      double xv = 0.0;
      for (std::int32_t k = 0; k < r.entries; ++k) xv += r.values[k] * v[r.columns[k]];
      z[a] = sr.root_weights[a] * xv;
    }
    // Needs every z of the subject, hence a loop of its own. Each stored off-diagonal element
    // serves both u[a] and u[b], and the test on b != a keeps a diagonal element from counting
    // twice.
    for (std::int32_t a = 0; a < t; ++a) {
      for (std::int32_t b = 0; b <= a; ++b) {
        const double rho = sr.r_inverse[packed_lower_index(a, b)];
        u[a] += rho * z[b];
        if (b != a) u[b] += rho * z[a];
      }
    }
    for (std::int32_t a = 0; a < t; ++a) {
      const EquationRecord& r = sr.records[a];
      // The root weight enters a second time, once on the way into R^-1 and once on the way out,
      // which keeps the product symmetric.
      const double ua = sr.root_weights[a] * u[a];
      for (std::int32_t k = 0; k < r.entries; ++k) out[r.columns[k]] += r.values[k] * ua;
    }
  });
}

// Adds G^-1 v to the random part of the output, with base as the block's first column in the full
// vector. It relies on the inverses left by prepare.
void DataOperator::multiply_g_blocks(const double* v, double* out) const {
  if (!has_random_terms(fit_.work)) return;
  walk_g_block_columns(fit_.work, fit_.work.p, [&](const AbiMatrix& b, const CovTermLayout& term, std::int64_t base) {
    const std::int32_t t = term.block_order;
    if (term.storage == GBlockStorage::diagonal) {
      for (std::int32_t k = 0; k < t; ++k) out[base + k] += b.values[k] * v[base + k];
      return;
    }
    for (std::int32_t l = 0; l < t; ++l) {
      // Visits each pair of the symmetric block once and applies it in both directions. A block
      // with 2 on the diagonal and -1 off it, times (1, 3), gives 2 - 3 = -1 and -1 + 6 = 5.
      for (std::int32_t m = l; m < t; ++m) {
        const double g = b.values[packed_index(l, m)];
        out[base + l] += g * v[base + m];
        if (m != l) out[base + m] += g * v[base + l];
      }
    }
  });
}
