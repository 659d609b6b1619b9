// Record sums of the average information with a REPEATED structure. Per subject and group the
// records are gathered, the group's R block is restricted to the subject's levels (its own
// inverse when the subject is complete and in order), each variate is formed on the records
// and multiplied by R_i^-1; the subjects run in chunks on the pool's threads, each chunk
// keeping its products with the design's entries in a list, taken in chunk order. Without
// RANDOM terms the subjects that carry every level in order share their R block: they add
// only their residuals' products, and their sums by pair of levels give the rest.
#include "estimate/bridge.h"
#include "estimate/repeated_information.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "estimate/repeated_gradient.h"
#include "estimate/subject_records.h"
#include "mme/mixed_model_equations.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/leading_corner.h"
#include "mme/r_blocks.h"
#include "mme/repeated_record_store.h"
#include "mme/subject_r_block.h"
#include "numeric/packed_index.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// One chunk's sums and the work of one subject.
struct ChunkSums {
  std::vector<double> ai;                 // packed, columns x columns
  std::vector<std::int32_t> entry_columns;  // per design entry met, its column of C
  std::vector<double> entry_sums;         // per entry, columns values: x_ij (R_i^-1 a_r)_j
  bool failed = false;                    // a subject's levels did not fit its R block
  bool non_positive = false;              // a free variance at or below zero
  std::vector<double> e;                  // per group n x n: sum of e e' over the complete subjects
  std::vector<std::int32_t> levels;
  std::vector<std::int32_t> starts;       // per record, into columns and values
  std::vector<std::int32_t> columns;
  std::vector<double> values, residual, fixed_residual, z, a, b, sub, r_inv;
};

// Full symmetric w x w from packed, into out.
void unpack(const std::vector<double>& packed, std::int32_t w, std::vector<double>& out) {
  out.resize(static_cast<std::size_t>(w) * w);
  for (std::int32_t i = 0; i < w; ++i)
    for (std::int32_t j = 0; j < w; ++j) out[static_cast<std::size_t>(i) * w + j] = packed[packed_index(i, j)];
}

// What every subject of group g shares: the block, its inverse, and the rows of the derivatives.
struct GroupBlock {
  std::vector<double> block;               // packed, the parameters' scale
  std::vector<double> full_inverse;        // n x n
  std::vector<double> full_block;          // n x n
  std::vector<std::vector<double>> derivatives;  // packed, of the free parameters in order
  std::vector<std::int32_t> rows;          // each derivative's variate
};

GroupBlock group_block(const FitContext& fit, const InformationRows& rows, std::int32_t g) {
  const CovParameterLayout& layout = *fit.work.cov_layout;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  GroupBlock w;
  w.block.resize(static_cast<std::size_t>(n) * (n + 1) / 2);
  form_r_block(layout, fit.work.covparm_work, g, RBlockScale::profiled, fit.results.residual_variance, w.block.data());
  std::vector<double> inverse = w.block;
  invert_r_block(inverse.data(), n, fit.options.singres);
  unpack(inverse, n, w.full_inverse);
  unpack(w.block, n, w.full_block);
  w.derivatives = repeated_block_derivatives(fit.work, g);
  const std::int32_t first = rep.first_param + g * rep.params_per_group;
  for (std::int32_t k = first; k < first + rep.params_per_group; ++k) {
    if (!is_held(fit.work, k)) w.rows.push_back(rows.free_row_of_parameter[static_cast<std::size_t>(k)]);
  }
  return w;
}

// One subject's t records from `first`: its variates, their products with R_i^-1 and the
// design entries, into the chunk's sums.
void add_subject(const FitContext& fit, const InformationRows& rows, const GroupBlock& gw, const RepeatedRecords& records,
                 std::int64_t first, std::int32_t t, const double* solution, ChunkSums& w) {
  const std::int32_t n = fit.work.cov_layout->repeated.block_order;
  const std::int32_t p = fit.work.p;
  const double* theta = fit.work.covparm_work;
  const bool weighted = fit.options.weight_given != 0;
  const auto cols = static_cast<std::size_t>(rows.columns);
  const bool in_order = read_subject_records<true>(records, first, t, weighted, solution, p, w.starts.data(), w.columns, w.values,
                                                 w.residual.data(), w.fixed_residual.data(), w.levels.data());
  const double* r_inv = gw.full_inverse.data();
  if (t != n || !in_order) {
    if (!restrict_r_block(gw.block.data(), n, w.levels.data(), t, w.sub.data())) {
      w.failed = true;
      return;
    }
    invert_r_block(w.sub.data(), t, fit.options.singres);
    unpack(w.sub, t, w.r_inv);
    r_inv = w.r_inv.data();
  }
  const auto at = [t](std::int32_t i, std::int32_t j) { return static_cast<std::size_t>(i) * t + j; };
  // z = R_i^-1 e_i: P y on the subject's records, up to the residual variance.
  for (std::int32_t i = 0; i < t; ++i) {
    double s = 0.0;
    for (std::int32_t j = 0; j < t; ++j) s += r_inv[at(i, j)] * w.residual[static_cast<std::size_t>(j)];
    w.z[static_cast<std::size_t>(i)] = s;
  }
  // The variates, record by record (a[j * cols + r]).
  std::fill(w.a.begin(), w.a.begin() + static_cast<std::ptrdiff_t>(cols) * t, 0.0);
  for (std::size_t d = 0; d < gw.derivatives.size(); ++d) {
    const std::vector<double>& dr = gw.derivatives[d];
    const auto row = static_cast<std::size_t>(gw.rows[d]);
    for (std::int32_t i = 0; i < t; ++i) {
      double s = 0.0;
      for (std::int32_t j = 0; j < t; ++j) {
        s += dr[packed_index(w.levels[static_cast<std::size_t>(i)], w.levels[static_cast<std::size_t>(j)])] *
             w.z[static_cast<std::size_t>(j)];
      }
      w.a[static_cast<std::size_t>(i) * cols + row] = s;
    }
  }
  for (std::int32_t i = 0; i < t; ++i) {
    double* ai = w.a.data() + static_cast<std::size_t>(i) * cols;
    for (std::int32_t e = w.starts[static_cast<std::size_t>(i)]; e < w.starts[static_cast<std::size_t>(i) + 1]; ++e) {
      const std::int32_t column = w.columns[static_cast<std::size_t>(e)] - p;
      if (column < 0 || column >= fit.work.q) continue;
      const std::int32_t k = rows.parameter_of_column[static_cast<std::size_t>(column)];
      if (k < 0 || is_held(fit.work, k)) continue;
      if (theta[k] <= 0.0) {
        w.non_positive = true;
        return;
      }
      if (theta[k] < rows.smallest[static_cast<std::size_t>(k)]) continue;
      ai[rows.free_row_of_parameter[static_cast<std::size_t>(k)]] +=
          w.values[static_cast<std::size_t>(e)] * solution[w.columns[static_cast<std::size_t>(e)]] / theta[k];
    }
    if (rows.profiled_row >= 0) ai[rows.profiled_row] = w.fixed_residual[static_cast<std::size_t>(i)] / fit.results.residual_variance;
  }
  // b = R_i^-1 a, then a' b and the design's products with b.
  for (std::int32_t i = 0; i < t; ++i) {
    double* bi = w.b.data() + static_cast<std::size_t>(i) * cols;
    std::fill(bi, bi + cols, 0.0);
    for (std::int32_t j = 0; j < t; ++j) {
      const double rij = r_inv[at(i, j)];
      if (rij == 0.0) continue;
      const double* aj = w.a.data() + static_cast<std::size_t>(j) * cols;
      for (std::size_t r = 0; r < cols; ++r) bi[r] += rij * aj[r];
    }
    const double* ai = w.a.data() + static_cast<std::size_t>(i) * cols;
    for (std::size_t r = 0; r < cols; ++r)
      for (std::size_t c = 0; c <= r; ++c) w.ai[packed_lower_index(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c))] += ai[r] * bi[c];
    for (std::int32_t e = w.starts[static_cast<std::size_t>(i)]; e < w.starts[static_cast<std::size_t>(i) + 1]; ++e) {
      w.entry_columns.push_back(w.columns[static_cast<std::size_t>(e)]);
      const double x = w.values[static_cast<std::size_t>(e)];
      for (std::size_t r = 0; r < cols; ++r) w.entry_sums.push_back(x * bi[r]);
    }
  }
}

// The complete subjects' part of group g, without RANDOM terms. Each variate is a_r = L_r e
// on a subject, so R^-1 a_r = N_r e with N_r = R^-1 dR_r R^-1 (R^-1 / s for the profiled
// residual variance), both symmetric: a_r' R^-1 a_t summed is tr(N_r R N_t E), E the sum of
// e e', and the design's products sum over pairs of levels N_r(u, v) (x_u e_v + x_v e_u), whose
// sums are those of x y less those of x x' times b.
void add_complete_subjects(const FitContext& fit, const InformationRows& rows, const GroupBlock& gw,
                           const CompleteSubjects& complete, const CompleteGroupSums& sums, const double* e_sum,
                           std::vector<double>* u, std::vector<double>* ai) {
  const std::int32_t n = fit.work.cov_layout->repeated.block_order;
  const auto nn = static_cast<std::size_t>(n) * n;
  const auto cols = static_cast<std::size_t>(rows.columns);
  const auto order = static_cast<std::size_t>(fit.work.pq);
  const auto at = [n](std::int32_t a, std::int32_t b) { return static_cast<std::size_t>(a) * n + b; };
  const auto product = [&](const double* a, const double* b, double* out) {
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = 0; j < n; ++j) {
        double v = 0.0;
        for (std::int32_t k = 0; k < n; ++k) v += a[at(i, k)] * b[at(k, j)];
        out[at(i, j)] = v;
      }
  };
  // N per variate (empty for a variate without one).
  std::vector<std::vector<double>> big_n(cols);
  std::vector<double> full_d(nn), left(nn);
  for (std::size_t d = 0; d < gw.derivatives.size(); ++d) {
    unpack(gw.derivatives[d], n, full_d);
    product(gw.full_inverse.data(), full_d.data(), left.data());
    std::vector<double>& out = big_n[static_cast<std::size_t>(gw.rows[d])];
    out.assign(nn, 0.0);
    product(left.data(), gw.full_inverse.data(), out.data());
  }
  if (rows.profiled_row >= 0) {
    std::vector<double>& out = big_n[static_cast<std::size_t>(rows.profiled_row)];
    out = gw.full_inverse;
    for (double& v : out) v /= fit.results.residual_variance;
  }
  // R N_t E per variate, then the traces.
  std::vector<double> rn(nn), rne(nn);
  std::vector<std::vector<double>> rn_e(cols);
  for (std::size_t t = 0; t < cols; ++t) {
    if (big_n[t].empty()) continue;
    product(gw.full_block.data(), big_n[t].data(), rn.data());
    rn_e[t].assign(nn, 0.0);
    product(rn.data(), e_sum, rn_e[t].data());
  }
  for (std::size_t r = 0; r < cols; ++r) {
    if (big_n[r].empty()) continue;
    for (std::size_t t = 0; t <= r; ++t) {
      if (rn_e[t].empty()) continue;
      double trace = 0.0;
      for (std::size_t k = 0; k < nn; ++k) trace += big_n[r][k] * rn_e[t][k];  // N_r symmetric
      (*ai)[packed_lower_index(static_cast<std::int32_t>(r), static_cast<std::int32_t>(t))] += trace;
    }
  }
  // Per pair of levels, the sums of x e (x y less x x' b) over the corner's columns.
  const std::int32_t m = complete.corner_order;
  const std::size_t corner = static_cast<std::size_t>(m) * (m + 1) / 2;
  // xy is of the response less its shift x'c: so are the fixed-effect solutions here.
  std::vector<double> b(fit.results.solution, fit.results.solution + m);
  for (std::int32_t j = 0; j < std::min(fit.work.shift_columns, m) && complete.shifted; ++j) b[j] -= fit.work.shift_coefficients[j];
  const std::size_t pairs = static_cast<std::size_t>(n) * (n + 1) / 2;
  std::vector<double> xe(pairs * static_cast<std::size_t>(m), 0.0);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    const double* t = sums.t.data() + pair * corner;
    double* out = xe.data() + pair * static_cast<std::size_t>(m);
    for (std::int32_t a = 0; a < m; ++a) {
      double xxb = 0.0;
      for (std::int32_t c = 0; c < m; ++c) {
        const std::size_t place = a <= c ? packed_lower_index(c, a) : packed_lower_index(a, c);
        if (complete.touched[place]) xxb += t[place] * b[c];
      }
      out[a] = sums.xy[pair * static_cast<std::size_t>(m) + static_cast<std::size_t>(a)] - xxb;
    }
  }
  for (std::size_t r = 0; r < cols; ++r) {
    if (big_n[r].empty()) continue;
    double* column = u->data() + r * order;
    for (std::int32_t v = 0; v < n; ++v) {
      for (std::int32_t w = 0; w <= v; ++w) {
        const double coefficient = big_n[r][at(v, w)];
        if (coefficient == 0.0) continue;
        const double* sum = xe.data() + packed_lower_index(v, w) * static_cast<std::size_t>(m);
        for (std::int32_t a = 0; a < m; ++a) column[a] += coefficient * sum[a];
      }
    }
  }
}

}  // namespace

int add_repeated_information_sums(const FitContext& fit, const InformationRows& rows, std::vector<double>* u,
                                  std::vector<double>* ai) {
  const RepeatedLayout& rep = fit.work.cov_layout->repeated;
  const std::int32_t n = rep.block_order;
  const std::int32_t groups = rep.group_count;
  const auto cols = static_cast<std::size_t>(rows.columns);
  const auto order = static_cast<std::size_t>(fit.work.pq);
  const std::int32_t* counts = fit.work.repeated_record_counts;
  // The residuals are of the records' responses less their shifts, under the solution less it.
  const std::vector<double> solution_shifted = solution_less_shift(fit.work, fit.results.solution, fit.work.pq);
  bool non_positive = false;
  try {
    std::vector<GroupBlock> work;
    for (std::int32_t g = 0; g < groups; ++g) work.push_back(group_block(fit, rows, g));
    const SubjectChunks chunks = subject_chunks(rep.subject_count);
    std::vector<ChunkSums> slots;
    // Without RANDOM terms, the subjects counted in their group's complete sums.
    const CompleteSubjects* complete =
        fit.work.q == 0 ? complete_subjects(fit.options, fit.work, std::min(fit.work.pq, LeadingCorner::kLargestOrder)) : nullptr;
    const auto counted = [&](std::int32_t s, std::int32_t g) {
      return complete != nullptr && complete->groups[static_cast<std::size_t>(g)].subjects > 0 && complete->counted(s, g);
    };
    std::vector<double> e_sum(complete != nullptr ? static_cast<std::size_t>(groups) * n * n : 0, 0.0);
    SubjectChunkPass pass;
    pass.prepare = [&](std::int32_t count) {
      slots.resize(static_cast<std::size_t>(count));
      for (ChunkSums& w : slots) {
        w.levels.resize(static_cast<std::size_t>(n));
        w.starts.resize(static_cast<std::size_t>(n) + 1);
        w.residual.resize(static_cast<std::size_t>(n));
        w.fixed_residual.resize(static_cast<std::size_t>(n));
        w.z.resize(static_cast<std::size_t>(n));
        w.a.resize(static_cast<std::size_t>(n) * cols);
        w.b.resize(static_cast<std::size_t>(n) * cols);
        w.sub.resize(static_cast<std::size_t>(n) * (n + 1) / 2);
      }
    };
    pass.run = [&](std::int32_t k, std::int32_t slot, const RepeatedRecords& records) {
      ChunkSums& w = slots[static_cast<std::size_t>(slot)];
      w.ai.assign(cols * (cols + 1) / 2, 0.0);
      w.entry_columns.clear();
      w.entry_sums.clear();
      w.failed = false;
      w.non_positive = false;
      w.e.assign(e_sum.size(), 0.0);
      for (std::int32_t s = chunks.first(k); s < chunks.first(k + 1); ++s) {
        std::int64_t first = records.subject_begin(s);
        for (std::int32_t g = 0; g < groups; ++g) {
          const std::int32_t count = std::min(counts[static_cast<std::size_t>(s) * groups + g], n);
          if (count > 0 && counted(s, g)) {
            add_residual_products(records, first, n, fit.options.weight_given != 0, solution_shifted.data(), w.residual.data(),
                                  w.e.data() + static_cast<std::size_t>(g) * n * n);
          } else if (count > 0) {
            add_subject(fit, rows, work[static_cast<std::size_t>(g)], records, first, count, solution_shifted.data(), w);
          }
          if (w.failed || w.non_positive) return;
          first += std::max(counts[static_cast<std::size_t>(s) * groups + g], 0);
        }
      }
    };
    pass.take = [&](std::int32_t, std::int32_t slot) {
      ChunkSums& w = slots[static_cast<std::size_t>(slot)];
      // A usable record always carries a level of the repeated effect; the assembling of the
      // equations has checked them. A file that breaks this ends the step.
      if (w.failed) end_step(kStatusAfterError);
      non_positive = non_positive || w.non_positive;
      for (std::size_t e = 0; e < w.ai.size(); ++e) (*ai)[e] += w.ai[e];
      for (std::size_t e = 0; e < e_sum.size(); ++e) e_sum[e] += w.e[e];
      for (std::size_t e = 0; e < w.entry_columns.size(); ++e) {
        const auto column = static_cast<std::size_t>(w.entry_columns[e]);
        for (std::size_t r = 0; r < cols; ++r) (*u)[r * order + column] += w.entry_sums[e * cols + r];
      }
      return true;
    };
    if (complete != nullptr) {
      std::int64_t counted_records = 0;
      for (const CompleteGroupSums& sums : complete->groups) counted_records += sums.subjects * n;
      pass.records_visited = fit.work.spill_records - counted_records;
    }
    run_subject_chunks(fit.work, chunks, pass);
    for (std::int32_t g = 0; g < groups && complete != nullptr && !non_positive; ++g) {
      const CompleteGroupSums& sums = complete->groups[static_cast<std::size_t>(g)];
      if (sums.subjects == 0) continue;
      add_complete_subjects(fit, rows, work[static_cast<std::size_t>(g)], *complete, sums,
                            e_sum.data() + static_cast<std::size_t>(g) * n * n, u, ai);
    }
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
  return non_positive ? kEvaluationHessianFailed : 0;
}
