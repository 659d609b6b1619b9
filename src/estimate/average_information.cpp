// Average-information matrix of a variance-component model, the Hessian the optimizer is
// handed: one pass over the usable records forms the working variates of every free variance
// and of the residual variance, weighted, with their cross-products with the design rows; one
// solve of C projects them. Profiled, the residual variance is then profiled out of it.
#include <cmath>
#include <cstdint>
#include <vector>

#include "state/proc_state.h"
#include "numeric/packed_index.h"
#include "state/derivative_buffers.h"
#include "estimate/likelihood_routines.h"
#include "state/parameter_block.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/spill_record.h"
#include "numeric/vector_kernels.h"
#include "qor/abi/matrix_extension.h"

namespace {
constexpr int kTraceRunning = 823;
constexpr int kNoUtilityFile = 6;
constexpr int kNonPositiveVariance = 13;
constexpr std::int32_t kNoParameter = -1;


// Per random column, the parameter of its variance (VC terms), or kNoParameter.
std::vector<std::int32_t> random_column_parameters(const ProcState& state, const CovParameterLayout& layout) {
  std::vector<std::int32_t> params(static_cast<std::size_t>(state.work.q > 0 ? state.work.q : 0), kNoParameter);
  for (const CovTermLayout& term : layout.terms) {
    if (term.cov_type != kCovVc) continue;
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        std::int64_t column = random_column(term, 0, s, g, 0);
        for (std::int32_t e = 0; e < term.effect_count; ++e) {
          const std::int32_t k = term_parameter(term, g, e);
          for (std::int32_t c = 0; c < term.effect_columns[static_cast<std::size_t>(e)]; ++c, ++column) {
            if (column >= 0 && column < state.work.q) params[static_cast<std::size_t>(column)] = k;
          }
        }
      }
    }
  }
  return params;
}

struct Accumulator {
  const ProcState& state;
  std::int32_t n_free;
  std::int32_t columns;       // n_free, and one more for the profiled residual variance
  std::int32_t residual_row;  // -1 without a residual variate (NOPROFILE)
  std::int32_t profiled_row;  // the profiled residual variance's variate, or -1
  std::vector<std::int32_t> parameter_of_column;
  std::vector<std::int32_t> free_row_of_parameter;
  std::vector<double> s;       // working variates of one record
  std::vector<double> u;       // (p + q) x columns, column r at r (p + q)
  std::vector<double> ai;      // packed
};

// One usable record. False on a free variance at or below zero.
bool add_record(Accumulator& acc, std::int32_t entries, const std::int32_t* indexes, const double* values,
                double design_scale) {
  const ProcState& st = acc.state;
  const double* theta = st.work.covparm_work;
  const double* solution = st.results.solution;
  const std::int32_t fixed_entries = indexes[entries];
  const double y = values[entries];
  const double weight = values[entries + 1];
  std::fill(acc.s.begin(), acc.s.end(), 0.0);
  for (std::int32_t i = fixed_entries; i < entries; ++i) {
    const std::int32_t column = indexes[i] - st.work.p;
    if (column < 0 || column >= st.work.q) continue;
    const std::int32_t k = acc.parameter_of_column[static_cast<std::size_t>(column)];
    if (k == kNoParameter || is_held(st, k)) continue;
    if (theta[k] <= 0.0) return false;
    if (theta[k] < st.options.singres) continue;
    acc.s[static_cast<std::size_t>(acc.free_row_of_parameter[static_cast<std::size_t>(k)])] +=
        values[i] * solution[indexes[i]] / theta[k];
  }
  if (acc.residual_row >= 0) {
    double fitted = 0.0;
    for (std::int32_t i = 0; i < entries; ++i) fitted += values[i] * solution[indexes[i]];
    acc.s[static_cast<std::size_t>(acc.residual_row)] = (y - fitted) / st.results.residual_variance;
  }
  if (acc.profiled_row >= 0) {
    double fixed_fit = 0.0;
    for (std::int32_t i = 0; i < fixed_entries; ++i) fixed_fit += values[i] * solution[indexes[i]];
    acc.s[static_cast<std::size_t>(acc.profiled_row)] = (y - fixed_fit) / st.results.residual_variance;
  }
  const double w = std::isfinite(weight) && weight > 0.0 ? weight : 1.0;
  const std::size_t order = static_cast<std::size_t>(st.work.pq);
  for (std::int32_t r = 0; r < acc.columns; ++r) {
    const double sr = acc.s[static_cast<std::size_t>(r)];
    if (sr == 0.0) continue;
    double* column = acc.u.data() + static_cast<std::size_t>(r) * order;
    for (std::int32_t i = 0; i < entries; ++i) column[indexes[i]] += design_scale * values[i] * w * sr;
  }
  for (std::int32_t i = 0; i < acc.columns; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) {
      acc.ai[packed_lower_index(i, j)] += w * acc.s[static_cast<std::size_t>(i)] * acc.s[static_cast<std::size_t>(j)];
    }
  }
  return true;
}

}  // namespace

int compute_average_information(ProcState* state) {
  const ParameterBlock* block = state->work.parameter_block;
  DerivativeBuffers* buffers = state->work.derivative_buffers;
  const std::int32_t n_free = block != nullptr ? block->free_count : 0;
  if (buffers == nullptr || buffers->ai_matrix == nullptr || n_free <= 0) return 0;
  if (state->options.lognote && block->running == 1) {
    host_issue_message(kCatalog, kTraceRunning, static_cast<std::int64_t>(block->shown_iteration) + 1);
  }
  const std::int32_t residual = state->work.residual_param_index;
  const double design_scale =
      state->work.residual_scale || residual < 0 ? 1.0 : 1.0 / state->work.covparm_work[residual];

  void* file = state->work.spill_files != nullptr ? state->work.spill_files->usable_file : nullptr;
  if (file == nullptr) {
    end_step_on_message(kNoUtilityFile);
    return 0;
  }
  if (const std::int32_t reset = host_reset_utility_file(file, 0); reset < 0) {
    host_report_status(0, static_cast<std::uint32_t>(reset));
    host_set_step_status(kStatusAfterError, 0);
    return 0;
  }

  const CovParameterLayout* layout = state->work.cov_layout;
  Accumulator acc{*state, n_free, n_free, -1, -1, {}, {}, {}, {}, {}};
  if (layout != nullptr) {
    acc.parameter_of_column = random_column_parameters(*state, *layout);
  } else {
    acc.parameter_of_column.assign(static_cast<std::size_t>(state->work.q > 0 ? state->work.q : 0), kNoParameter);
  }
  acc.free_row_of_parameter.assign(static_cast<std::size_t>(state->work.param_count > 0 ? state->work.param_count : 0), kNoParameter);
  for (std::int32_t k = 0, next = 0; k < state->work.param_count; ++k) {
    if (!is_held(*state, k) && k < state->work.optimized_param_count) acc.free_row_of_parameter[static_cast<std::size_t>(k)] = next++;
  }
  if (state->work.noprofile && residual >= 0 && !is_held(*state, residual)) acc.residual_row = n_free - 1;
  if (!state->work.noprofile) {
    acc.profiled_row = n_free;
    acc.columns = n_free + 1;
  }
  const auto columns = static_cast<std::size_t>(acc.columns);
  acc.s.assign(columns, 0.0);
  acc.u.assign(static_cast<std::size_t>(state->work.pq) * columns, 0.0);
  acc.ai.assign(columns * (columns + 1) / 2, 0.0);

  std::vector<std::int32_t> indexes(static_cast<std::size_t>(state->work.pq) + 2);
  std::vector<double> values(static_cast<std::size_t>(state->work.pq) + 2);
  for (std::int64_t record = 0; record < state->work.spill_records; ++record) {
    std::int32_t entries = 0;
    const std::int32_t status = read_spill_record(state, file, &entries, indexes.data(), values.data());
    if (status < 0) return 0;
    if (status != kSpillUsable) continue;
    if (!add_record(acc, entries, indexes.data(), values.data(), design_scale)) return kNonPositiveVariance;
  }

  auto* c = state->work.mme_matrix;
  if (c == nullptr || c->methods == nullptr || c->methods->mx_solve == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
    return 0;
  }
  std::vector<double> v(acc.u.size(), 0.0);
  if (const std::int32_t code = c->methods->mx_solve(c, acc.u.data(), v.data(), acc.columns); code != 0) {
    end_step_on_matrix_code(code);
    return 0;
  }
  const std::size_t order = static_cast<std::size_t>(state->work.pq);
  const double inverse_sigma2 = 1.0 / state->results.residual_variance;
  for (std::int32_t i = 0; i < acc.columns; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) {
      double& out = acc.ai[packed_lower_index(i, j)];
      out -= ddot_checked(v.data() + i * order, acc.u.data() + j * order, state->work.pq);
      out *= inverse_sigma2;
    }
  }
  // Profiled: the information of the ratios with the residual variance at its optimum, the
  // Schur complement of the residual variance's row in the information of both.
  if (acc.profiled_row >= 0) {
    const auto at = [&](std::int32_t i, std::int32_t j) { return acc.ai[packed_lower_index(i, j)]; };
    const std::int32_t r = acc.profiled_row;
    const double rr = at(r, r);
    for (std::int32_t i = 0; i < n_free && rr > 0.0; ++i) {
      for (std::int32_t j = 0; j <= i; ++j) acc.ai[packed_lower_index(i, j)] -= at(r, i) * at(r, j) / rr;
    }
  }
  std::copy(acc.ai.begin(), acc.ai.begin() + static_cast<std::ptrdiff_t>(n_free) * (n_free + 1) / 2, buffers->ai_matrix);
  return 0;
}
