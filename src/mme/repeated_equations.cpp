// The mixed-model equations with a REPEATED structure: the residual covariance is block
// diagonal by subject and group, so C, rhs and y'R^-1y are summed subject by subject with the
// inverse of each subject's R block. Runs at every evaluation of the objective (one data pass).
#include <cmath>
#include <cstring>
#include <vector>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_block_objects.h"
#include "mme/equation_records.h"
#include "mme/leading_corner.h"
#include "mme/mixed_model_equations.h"
#include "mme/subject_r_block.h"
#include "numeric/packed_index.h"
#include "host/message_names.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {
constexpr int kRejectedPoint = 1;
constexpr double kLargestStore = 2147483647.0;

// A group's R block, formed (kept for the subjects that lack levels) and inverted.
struct GroupBlock {
  std::vector<double> formed;
  std::vector<double> inverse;
  BlockInverse summary;
};

// Symmetric element (j, k) of a packed lower triangle.
double packed(const std::vector<double>& a, std::int32_t j, std::int32_t k) {
  const std::int32_t i = j > k ? j : k, m = j > k ? k : j;
  return a[packed_lower_index(i, m)];
}

// The records of one subject in one group and the sums they feed.
struct SubjectPass {
  ProcState* state;
  AbiMatrix* c;  // null when the model has no columns
  const std::vector<std::uint8_t>* mask;
  LeadingCorner* corner;
  double y_rinv_y = 0.0;

  bool enters(std::int32_t column) const {
    const std::int32_t p = state->work.p;
    return column < p || mask->empty() || (*mask)[static_cast<std::size_t>(column - p)] != 0;
  }

  // Adds the subject's records with the inverse `rinv` (order t, packed lower triangle).
  void accumulate(const std::vector<EquationRecord>& records, std::int32_t t, const std::vector<double>& rinv) {
    std::vector<double> f(static_cast<std::size_t>(t), 1.0);
    if (state->options.weight_given) {
      for (std::int32_t e = 0; e < t; ++e) {
        const double w = records[e].weight();
        f[e] = std::sqrt(w);
        state->results.fit_sums.sum_log_weights += std::log(w);
      }
    }
    for (std::int32_t e = 0; e < t; ++e) {
      const EquationRecord& re = records[e];
      for (std::int32_t k = 0; k < t; ++k) {
        const EquationRecord& rk = records[k];
        const double r = f[e] * packed(rinv, e, k) * f[k];
        y_rinv_y += re.response() * r * rk.response();
        if (c == nullptr) continue;
        for (std::int32_t l = 0; l < re.entries; ++l) {
          const std::int32_t a = re.columns[l];
          if (!enters(a)) continue;
          const double j = r * re.values[l];
          for (std::int32_t m = (k == e ? l : 0); m < rk.entries; ++m) {
            const std::int32_t b = rk.columns[m];
            if (b < a || !enters(b)) continue;
            corner->add(c, a, b, rk.values[m] * j);
          }
          state->work.rhs[a] += j * rk.response();
        }
      }
    }
  }
};

}  // namespace

int build_repeated_equations(ProcState* state) {
  const CovParameterLayout& layout = *state->work.cov_layout;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  state->results.fit_sums.logdet_r = 0.0;
  std::int64_t rank_r = 0;

  AbiMatrix* c = state->work.pq >= 1 ? state->work.mme_matrix : nullptr;
  if (state->work.pq >= 1 && c == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  std::vector<std::uint8_t> mask;
  if (c != nullptr) {
    set_matrix_order(c, state->work.pq);
    c->fixed_columns = state->work.p;
    for (std::int32_t k = 0; k < state->work.pq; ++k) add_matrix_element(c, k, k, 0.0);
    std::memset(state->work.rhs, 0, sizeof(double) * static_cast<std::size_t>(state->work.pq));
    if (!state->results.variances_positive && !layout.terms.empty()) mask = active_random_columns(layout, state->work.covparm_work);
  }
  rewind_usable_records(state);
  state->results.fit_sums.sum_log_weights = 0.0;

  const CovBlockObjectsResult formed = form_r_block_objects(layout, state->work.covparm_work, state->work.r_block_objects,
                                                            RBlockScale::profiled, state->results.residual_variance);
  if (formed.code != GBlockCode::ok) {
    end_step_on_matrix_code(formed.code == GBlockCode::matrix_failure ? formed.matrix_code : qor::abi::kMatrixMissing);
  }
  const std::size_t packed_size = static_cast<std::size_t>(n) * (n + 1) / 2;
  std::vector<GroupBlock> groups(static_cast<std::size_t>(rep.group_count));
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    const AbiMatrix* b = state->work.r_block_objects[g];
    groups[g].formed.assign(b->values, b->values + packed_size);
    groups[g].inverse = groups[g].formed;
    groups[g].summary = invert_r_block(groups[g].inverse.data(), n, state->options.singres);
  }

  // Record stores for one subject and group: N records of at most L_max entries each.
  const double store = (static_cast<double>(state->work.max_row_length) + 2.0) * n;
  if (store > kLargestStore || packed_size > static_cast<std::size_t>(kLargestStore)) {
    end_step_on_message(msg::kTooManyElements);
  }
  EquationRecord slot;
  slot.columns.assign(static_cast<std::size_t>(state->work.max_row_length) + 2, 0);
  slot.values.assign(static_cast<std::size_t>(state->work.max_row_length) + 2, 0.0);
  const bool check_levels = state->work.repeated_levels_checked == 0;
  std::vector<EquationRecord> records(static_cast<std::size_t>(n), slot);
  std::vector<std::int32_t> levels(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(n));
  std::vector<double> subject_inverse;
  LeadingCorner corner(c != nullptr ? state->work.pq : 0);
  SubjectPass pass{state, c, &mask, &corner};

  for (std::int32_t s = 0; s < rep.subject_count; ++s) {
    for (std::int32_t g = 0; g < rep.group_count; ++g) {
      const std::int32_t t = state->work.repeated_record_counts[static_cast<std::size_t>(s) * rep.group_count + g];
      if (t <= 0) continue;
      if (t > n) {
        end_step_on_message(msg::kTooManyRepeatedRecords);
      }
      std::fill(seen.begin(), seen.end(), 0);
      for (std::int32_t j = 0; j < t; ++j) {
        read_usable_record(state, &records[j]);
        const std::int32_t v = records[j].repeated_level();
        if (v < 0 || v >= n || (check_levels && seen[v])) {
          end_step_on_message(msg::kTooManyRepeatedRecords);
        }
        seen[v] = 1;
        levels[j] = v;
      }
      if (covers_levels_in_order(levels.data(), t, n)) {
        rank_r += groups[g].summary.rank;
        state->results.fit_sums.logdet_r += groups[g].summary.log_det;
        pass.accumulate(records, t, groups[g].inverse);
      } else {
        subject_inverse.assign(static_cast<std::size_t>(t) * (t + 1) / 2, 0.0);
        restrict_r_block(groups[g].formed.data(), n, levels.data(), t, subject_inverse.data());
        const BlockInverse inv = invert_r_block(subject_inverse.data(), t, state->options.singres);
        rank_r += inv.rank;
        state->results.fit_sums.logdet_r += inv.log_det;
        pass.accumulate(records, t, subject_inverse);
      }
    }
  }
  state->results.fit_sums.y_rinv_y = pass.y_rinv_y;
  state->work.rank_r = static_cast<std::int32_t>(rank_r);
  state->work.repeated_levels_checked = 1;

  if (c == nullptr) return 0;
  corner.flush(c);
  if (!layout.terms.empty() && state->work.q > 0) {
    if (const int g = form_invert_g_blocks(state, 0); g != 0) return kRejectedPoint;
    add_g_inverse_blocks(state);
  }
  finish_matrix(c);
  return 0;
}
