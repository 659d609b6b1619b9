// Average-information matrix of a variance-component model, or of one with a REPEATED
// structure (its RANDOM terms VC), the Hessian the optimizer is handed: the working variates
// of every free parameter and of the residual variance, weighted, their cross-products with
// the design rows and with each other; one solve of C projects them. Without a REPEATED part
// the sums come from the solved equations (C, Z'Z and the solution), else from one pass over
// the usable records, subject by subject with the R blocks when the structure has parameters.
// Profiled, the residual variance is then profiled out of it.
#include <cmath>
#include <cstdint>
#include <vector>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "numeric/packed_index.h"
#include "state/derivative_buffers.h"
#include "estimate/parameter_units.h"
#include "estimate/bridge.h"
#include "estimate/likelihood_routines.h"
#include "estimate/repeated_information.h"
#include "state/parameter_block.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/mixed_model_equations.h"
#include "mme/response_shift.h"
#include "mme/relative_factor.h"
#include "mme/spill_record.h"
#include "numeric/cross_products.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"

namespace {
constexpr std::int32_t kNoParameter = -1;

using AbiMatrix = qor::abi::MatrixObject;

// Per random column, the parameter of its variance (VC terms), or kNoParameter.
std::vector<std::int32_t> random_column_parameters(const GroupWork& work, const CovParameterLayout& layout) {
  std::vector<std::int32_t> params(static_cast<std::size_t>(work.q > 0 ? work.q : 0), kNoParameter);
  for (const CovTermLayout& term : layout.terms) {
    if (term.cov_type != kCovVc) continue;
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        std::int64_t column = random_column(term, 0, s, g, 0);
        for (std::int32_t e = 0; e < term.effect_count; ++e) {
          const std::int32_t k = term_parameter(term, g, e);
          for (std::int32_t c = 0; c < term.effect_columns[static_cast<std::size_t>(e)]; ++c, ++column) {
            if (column >= 0 && column < work.q) params[static_cast<std::size_t>(column)] = k;
          }
        }
      }
    }
  }
  return params;
}

struct Accumulator {
  const StepOptions& options;
  const GroupWork& work;
  const GroupResults& results;
  std::int32_t n_free;
  std::int32_t columns;       // n_free, and one more for the profiled residual variance
  std::int32_t residual_row;  // -1 without a residual variate (NOPROFILE)
  std::int32_t profiled_row;  // the profiled residual variance's variate, or -1
  std::vector<std::int32_t> parameter_of_column;
  std::vector<std::int32_t> free_row_of_parameter;
  std::vector<double> smallest;  // per parameter: SINGRES in its columns' units; a variance below it adds no variate
  std::vector<double> s;       // working variates of one record
  std::vector<double> u;       // (p + q) x columns, column r at r (p + q)
  std::vector<double> ai;      // packed
};

// One usable record. False on a free variance at or below zero.
bool add_record(Accumulator& acc, std::int32_t entries, const std::int32_t* indexes, const double* values,
                double design_scale) {
  const GroupWork& work = acc.work;
  const GroupResults& results = acc.results;
  const double* theta = work.covparm_work;
  const double* solution = results.solution;
  const std::int32_t fixed_entries = indexes[entries];
  const double y = values[entries];
  const double weight = values[entries + 1];
  std::fill(acc.s.begin(), acc.s.end(), 0.0);
  for (std::int32_t i = fixed_entries; i < entries; ++i) {
    const std::int32_t column = indexes[i] - work.p;
    if (column < 0 || column >= work.q) continue;
    const std::int32_t k = acc.parameter_of_column[static_cast<std::size_t>(column)];
    if (k == kNoParameter || is_held(work, k)) continue;
    if (theta[k] <= 0.0) return false;
    if (theta[k] < acc.smallest[static_cast<std::size_t>(k)]) continue;
    acc.s[static_cast<std::size_t>(acc.free_row_of_parameter[static_cast<std::size_t>(k)])] +=
        values[i] * solution[indexes[i]] / theta[k];
  }
  // The residuals of the response less the solves' shift x'c, with the fixed-effect solutions
  // less c too: the same values, without the rounding of terms of the response's size.
  const bool shifted = solve_shifted(work);
  const double shift = shifted ? record_shift(work, indexes, values, entries) : 0.0;
  const auto coefficient = [&](std::int32_t i) {
    return shifted && indexes[i] < work.shift_columns ? solution[indexes[i]] - work.shift_coefficients[indexes[i]]
                                                      : solution[indexes[i]];
  };
  if (acc.residual_row >= 0) {
    double fitted = 0.0;
    for (std::int32_t i = 0; i < entries; ++i) fitted += values[i] * coefficient(i);
    acc.s[static_cast<std::size_t>(acc.residual_row)] = (y - shift - fitted) / results.residual_variance;
  }
  if (acc.profiled_row >= 0) {
    double fixed_fit = 0.0;
    for (std::int32_t i = 0; i < fixed_entries; ++i) fixed_fit += values[i] * coefficient(i);
    acc.s[static_cast<std::size_t>(acc.profiled_row)] = (y - shift - fixed_fit) / results.residual_variance;
  }
  const double w = std::isfinite(weight) && weight > 0.0 ? weight : 1.0;
  const std::size_t order = static_cast<std::size_t>(work.pq);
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

constexpr int kRecordsUnread = -1;

// The sums over the usable records of the utility file. Returns 0, kEvaluationHessianFailed, or
// kRecordsUnread after the step was ended.
int sums_from_records(const GroupWork& work, Accumulator& acc, double design_scale) {
  void* file = work.spill_files != nullptr ? work.spill_files->usable_file : nullptr;
  if (file == nullptr) {
    end_step_on_message(msg::kNoUtilityFile);
  }
  if (const std::int32_t reset = host_reset_utility_file(file, 0); reset < 0) {
    host_report_status(0, static_cast<std::uint32_t>(reset));
    end_step(kStatusAfterError);
  }
  std::vector<std::int32_t> indexes(static_cast<std::size_t>(work.pq) + 2);
  std::vector<double> values(static_cast<std::size_t>(work.pq) + 2);
  for (std::int64_t record = 0; record < work.spill_records; ++record) {
    std::int32_t entries = 0;
    const std::int32_t status = read_spill_record(work, file, &entries, indexes.data(), values.data());
    if (status < 0) return kRecordsUnread;
    if (status != kSpillUsable) continue;
    if (!add_record(acc, entries, indexes.data(), values.data(), design_scale)) return kEvaluationHessianFailed;
  }
  return 0;
}

// The matrices the sums are formed from without the records: C (upper triangle by rows) and
// Z'WZ of a model whose covariance has variance components only (G-inverse then lies on C's
// diagonal) and no REPEATED part, with the solution of the equations.
bool equations_serve(const StepOptions& options, const GroupWork& work, const GroupResults& results) {
  if (work.cov_layout != nullptr) {
    for (const CovTermLayout& term : work.cov_layout->terms) {
      if (term.cov_type != kCovVc) return false;
    }
  }
  const AbiMatrix* c = work.mme_matrix;
  const AbiMatrix* zz = work.zz_matrix;
  return options.repeated_statement == nullptr && work.residual_scale != 0 && work.q > 0 && c != nullptr &&
         zz != nullptr && c->kind == qor::abi::kMatrixSparse && c->order == work.pq && c->values != nullptr &&
         c->row_starts != nullptr && c->column_indexes != nullptr && zz->order == work.q && zz->values != nullptr &&
         zz->row_starts != nullptr && results.solution != nullptr;
}

// The sums of the record pass from the solved equations. With D = [X Z] the design, e = y - D b
// the residuals and (b, u) the solution, each working variate is s_r = c_r e + D f_r: c_r is
// 1 / sigma^2 for the residual's variates and 0 for a variance's, f_r the part of the solution
// it weighs (u / sigma^2 on the random columns for the profiled variate). With K = D'WD, which
// is C less G-inverse (on the diagonal of the random columns for variance components), and
// h = D'We, which the equations give as G-inverse u on the random rows and 0 on the fixed ones:
//   D'W s_r = c_r h + K f_r,   s_r'W s_t = c_r c_t e'We + c_r h'f_t + c_t h'f_r + f_r'K f_t,
// where e'We = y'Wy - b'rhs - u'G-inverse u. A fixed column whose pivot C drops has no equation;
// its row of D'W s_r is not used by the solve. False on a free variance at or below zero.
bool sums_from_equations(Accumulator& acc) {
  const GroupWork& work = acc.work;
  const GroupResults& results = acc.results;
  const AbiMatrix& c = *work.mme_matrix;
  const AbiMatrix& zz = *work.zz_matrix;
  const std::int32_t p = work.p;
  const std::int32_t q = work.q;
  const auto order = static_cast<std::size_t>(work.pq);
  const auto columns = static_cast<std::size_t>(acc.columns);
  const double* theta = work.covparm_work;
  const double* solution = results.solution;
  const double inverse_sigma2 = 1.0 / results.residual_variance;
  const auto zz_diagonal = [&](std::int32_t j) { return zz.values[zz.row_starts[j]]; };

  // f_r is zero on the fixed columns; on a random column j it is nonzero for the free variance
  // of j (`variance_row`) and for the profiled variate only: each random column holds one
  // value of a variance's f (`variance_f`) and one of the profiled variate's (`profiled_f`),
  // and the products K f_r and f_r'K f_t visit those rows alone, so that their cost follows
  // C's entries and not entries x variates, and their storage the columns, not columns x
  // variates. K f_r is formed in place in u_r, which becomes c_r h + K f_r once the
  // cross-products f_r'K f_t are taken.
  std::vector<double> h(order, 0.0), variance_f(order, 0.0), profiled_f(order, 0.0), coefficient(columns, 0.0);
  std::vector<std::int32_t> variance_row(order, -1);
  std::vector<std::vector<std::int32_t>> support(columns);  // the random columns where f_r is not 0
  double quadratic = 0.0;  // u'G-inverse u
  for (std::int32_t j = 0; j < q; ++j) {
    const std::size_t i = static_cast<std::size_t>(p + j);
    const double g_inverse = c.values[c.row_starts[p + j]] - zz_diagonal(j);
    h[i] = g_inverse * solution[i];
    quadratic += h[i] * solution[i];
    const std::int32_t k = acc.parameter_of_column[static_cast<std::size_t>(j)];
    if (k == kNoParameter || is_held(work, k)) continue;
    if (theta[k] <= 0.0) return false;
    if (theta[k] < acc.smallest[static_cast<std::size_t>(k)]) continue;
    const std::int32_t r = acc.free_row_of_parameter[static_cast<std::size_t>(k)];
    variance_row[i] = r;
    support[static_cast<std::size_t>(r)].push_back(p + j);
    variance_f[i] = solution[i] / theta[k];
  }
  if (acc.residual_row >= 0) coefficient[static_cast<std::size_t>(acc.residual_row)] = inverse_sigma2;
  const std::int32_t profiled = acc.profiled_row;
  if (profiled >= 0) {
    const auto r = static_cast<std::size_t>(profiled);
    coefficient[r] = inverse_sigma2;
    for (std::size_t i = static_cast<std::size_t>(p); i < order; ++i) {
      profiled_f[i] = solution[i] * inverse_sigma2;
      support[r].push_back(static_cast<std::int32_t>(i));
    }
  }
  double* kf = acc.u.data();  // K f_r at r order, zero on entry
  // kf_r[row] += v f_r[col] for every variate r whose f is not 0 at col.
  const auto add_column = [&](std::int32_t row, std::int32_t col, double v) {
    if (col < p) return;
    if (const std::int32_t r = variance_row[static_cast<std::size_t>(col)]; r >= 0) {
      kf[static_cast<std::size_t>(r) * order + row] += v * variance_f[static_cast<std::size_t>(col)];
    }
    if (profiled >= 0) {
      kf[static_cast<std::size_t>(profiled) * order + row] += v * profiled_f[static_cast<std::size_t>(col)];
    }
  };
  for (std::int32_t row = 0; row < c.order; ++row) {
    for (std::int32_t e = c.row_starts[row]; e < c.row_starts[row + 1]; ++e) {
      const auto col = static_cast<std::int32_t>(c.column_indexes[e]);
      if (col == row) {
        add_column(row, row, row >= p ? zz_diagonal(row - p) : c.values[e]);
      } else {
        add_column(row, col, c.values[e]);
        add_column(col, row, c.values[e]);
      }
    }
  }
  // f_r'x over the support of f_r.
  const auto f_dot = [&](std::size_t r, const double* x) {
    const double* f_values = static_cast<std::int32_t>(r) == profiled ? profiled_f.data() : variance_f.data();
    double sum = 0.0;
    for (const std::int32_t i : support[r]) sum += f_values[static_cast<std::size_t>(i)] * x[i];
    return sum;
  };

  const double residual_ss = results.fit_sums.y_p_y - quadratic;
  std::vector<double> hf(columns, 0.0);
  for (std::size_t r = 0; r < columns; ++r) hf[r] = f_dot(r, h.data());
  for (std::size_t r = 0; r < columns; ++r) {
    for (std::size_t t = 0; t <= r; ++t) {
      acc.ai[packed_lower_index(static_cast<std::int32_t>(r), static_cast<std::int32_t>(t))] =
          coefficient[r] * coefficient[t] * residual_ss + coefficient[r] * hf[t] + coefficient[t] * hf[r] +
          f_dot(r, kf + t * order);
    }
  }
  for (std::size_t r = 0; r < columns; ++r) {
    if (coefficient[r] == 0.0) continue;
    double* u = acc.u.data() + r * order;
    for (std::size_t i = 0; i < order; ++i) u[i] = coefficient[r] * h[i] + u[i];
  }
  return true;
}

}  // namespace

int compute_average_information(const FitContext& fit) {
  const ParameterBlock* block = fit.work.parameter_block;
  DerivativeBuffers* buffers = fit.work.derivative_buffers;
  const std::int32_t n_free = block != nullptr ? block->free_count : 0;
  if (buffers == nullptr || buffers->ai_matrix == nullptr || n_free <= 0) return 0;
  if (fit.options.lognote && block->running == 1) {
    host_issue_message(kCatalog, msg::kAverageInformationAtIteration, static_cast<std::int64_t>(block->shown_iteration) + 1);
  }
  const std::int32_t residual = fit.work.residual_param_index;
  const double design_scale =
      fit.work.residual_scale || residual < 0 ? 1.0 : 1.0 / fit.work.covparm_work[residual];

  const CovParameterLayout* layout = fit.work.cov_layout;
  Accumulator acc{fit.options, fit.work, fit.results, n_free, n_free, -1, -1, {}, {}, {}, {}, {}, {}};
  if (layout != nullptr) {
    acc.parameter_of_column = random_column_parameters(fit.work, *layout);
  } else {
    acc.parameter_of_column.assign(static_cast<std::size_t>(fit.work.q > 0 ? fit.work.q : 0), kNoParameter);
  }
  acc.free_row_of_parameter.assign(static_cast<std::size_t>(fit.work.param_count > 0 ? fit.work.param_count : 0), kNoParameter);
  acc.smallest.assign(static_cast<std::size_t>(fit.work.param_count > 0 ? fit.work.param_count : 0), 1.0);
  if (layout != nullptr && static_cast<std::size_t>(layout->total) <= acc.smallest.size()) {
    covariance_parameter_units(fit.options, fit.work, fit.results, std::span<double>(acc.smallest.data(), static_cast<std::size_t>(layout->total)));
  }
  for (double& smallest : acc.smallest) smallest = fit.options.singres / smallest;
  for (std::int32_t k = 0, next = 0; k < fit.work.param_count; ++k) {
    if (!is_held(fit.work, k) && k < fit.work.optimized_param_count) acc.free_row_of_parameter[static_cast<std::size_t>(k)] = next++;
  }
  // With a REPEATED structure under NOPROFILE the parameter at the residual position belongs
  // to the structure, whose variates cover it.
  const bool repeated_residual = layout != nullptr && layout->has_repeated && fit.work.noprofile;
  if (fit.work.noprofile && residual >= 0 && !is_held(fit.work, residual) && !repeated_residual) acc.residual_row = n_free - 1;
  if (!fit.work.noprofile) {
    acc.profiled_row = n_free;
    acc.columns = n_free + 1;
  }
  const auto columns = static_cast<std::size_t>(acc.columns);
  acc.s.assign(columns, 0.0);
  acc.u.assign(static_cast<std::size_t>(fit.work.pq) * columns, 0.0);
  acc.ai.assign(columns * (columns + 1) / 2, 0.0);

  // With R blocks of parameters of their own the variates are taken subject by subject, and
  // the quadratic forms are in the parameters' scale, the profiled residual variance apart.
  const bool by_subject = layout != nullptr && layout->has_repeated && layout->repeated.param_count > 0;
  double scale = fit.results.residual_variance;
  if (by_subject) {
    if (fit.work.noprofile) scale = 1.0;
    InformationRows rows{acc.columns, acc.profiled_row, acc.parameter_of_column, acc.free_row_of_parameter, acc.smallest};
    if (const int r = add_repeated_information_sums(fit, rows, &acc.u, &acc.ai); r != 0) return r;
  } else if (equations_serve(fit.options, fit.work, fit.results)) {
    if (!sums_from_equations(acc)) return kEvaluationHessianFailed;
  } else if (const int r = sums_from_records(fit.work, acc, design_scale); r != 0) {
    return r == kRecordsUnread ? 0 : r;
  }

  auto* c = fit.work.mme_matrix;
  if (c == nullptr || c->methods == nullptr || c->methods->mx_solve == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  std::vector<double> v(acc.u.size(), 0.0);
  if (const std::int32_t code = solve_equations_system(c, acc.u.data(), v.data(), acc.columns); code != 0) {
    end_step_on_matrix_code(code);
  }
  // Less the projections V'U, V = C^-1 U, one level-3 product over the lower triangle.
  std::vector<double> projections(acc.ai.size(), 0.0);
  lower_cross_products(v.data(), acc.u.data(), fit.work.pq, fit.work.pq, acc.columns, projections.data());
  const double inverse_sigma2 = 1.0 / scale;
  for (std::size_t e = 0; e < acc.ai.size(); ++e) acc.ai[e] = (acc.ai[e] - projections[e]) * inverse_sigma2;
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
