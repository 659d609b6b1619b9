// REPEATED part of the gradient. Per subject and group the records are gathered, the group's R
// block is restricted to the subject's levels (its own inverse when the subject is complete
// and in order), and K_i = W_i C^-1 W_i' is formed from the selected inverse of C. Each term
// being linear in dR, the subjects' Q_i = R_i^-1 - z z'/s - R_i^-1 K_i R_i^-1 are summed into
// one matrix of the block's order, and every parameter's entry is its trace with dR. Entries
// of C^-1 that C does not store come from unit solves, cached per column. The subjects run in
// chunks on the pool's threads, their sums taken in chunk order.
#include "estimate/repeated_gradient.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>

#include "numeric/packed_index.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/derivative_buffers.h"
#include "mme/equation_inverse_entries.h"
#include "estimate/fit_steps.h"
#include "state/parameter_block.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/r_blocks.h"
#include "mme/repeated_record_store.h"
#include "estimate/subject_records.h"
#include "mme/mixed_model_equations.h"
#include "mme/subject_r_block.h"
#include "numeric/checked_math.h"
#include "qor/abi/matrix_extension.h"
#include "mme/banded_factor.h"
#include "mme/leading_corner.h"
#include "host/message_names.h"

namespace {

using AbiMatrix = qor::abi::MatrixObject;


// C^-1 entries for the threads of a pass: the selected inverse, else a column solved on the
// step's thread between the chunks that asked for it. A miss names the column to solve.
class InverseLookup {
 public:
  explicit InverseLookup(const EquationInverseEntries& entries) : entries_(entries) {}
  // False when neither the selected inverse nor a solved column holds (i, j).
  bool at(std::int32_t i, std::int32_t j, double* v) const {
    if (const double* hit = entries_.find(i, j)) {
      *v = *hit;
      return true;
    }
    const auto found = columns_.find(j);
    if (found == columns_.end()) return false;
    *v = found->second[static_cast<std::size_t>(i)];
    return true;
  }
  // Solves column j on the step's thread; 0 or the extension's code.
  std::int32_t solve(AbiMatrix* c, std::int32_t j) {
    if (columns_.count(j) != 0) return 0;
    std::vector<double> x;
    if (std::int32_t rc = solve_inverse_column(c, j, work_, x)) return rc;
    columns_.emplace(j, std::move(x));
    return 0;
  }

 private:
  const EquationInverseEntries& entries_;
  std::unordered_map<std::int32_t, std::vector<double>> columns_;
  std::vector<double> work_;
};

// Full symmetric w x w from packed, into out.
void unpack(const std::vector<double>& packed, std::int32_t w, std::vector<double>& out) {
  out.resize(static_cast<std::size_t>(w) * w);
  for (std::int32_t a = 0; a < w; ++a)
    for (std::int32_t b = 0; b < w; ++b) out[static_cast<std::size_t>(a) * w + b] = packed[packed_index(a, b)];
}

// One chunk's sum of the subjects' Q_i and the work of one subject. Values and residuals of
// the subject's records are scaled by sqrt(w).
struct ChunkQ {
  std::vector<double> q;                 // order n x n
  std::int32_t missing_column = -1;      // a column of C^-1 the chunk lacked
  bool failed = false;                   // a subject's levels did not fit its R block
  std::vector<std::int32_t> levels;
  std::vector<double> residual, values, k, z, rk, sub, r_inv;
  std::vector<std::int32_t> columns;
  std::vector<std::int32_t> starts;      // per record, into columns and values
  std::vector<double> e;                 // n x n: sum of e e' over the complete subjects
};

// Adds one subject's Q_i = R_i^-1 - z z' / s - R_i^-1 K_i R_i^-1 (z = R_i^-1 e_i, K_i = W_i C^-1 W_i')
// into the chunk's order-n matrix at the subject's levels. Every derivative's entry is then the
// trace of the group's sum with dR. False when C^-1 lacked an entry (the chunk's missing column).
bool add_subject(ChunkQ& w, std::int32_t count, const double* r_inv, double quad_scale,
                 const InverseLookup& lookup, std::int32_t n) {
  const auto at = [count](std::int32_t a, std::int32_t b) { return static_cast<std::size_t>(a) * count + b; };
  w.k.assign(static_cast<std::size_t>(count) * count, 0.0);
  for (std::int32_t a = 0; a < count; ++a) {
    for (std::int32_t b = 0; b <= a; ++b) {
      double s = 0.0;
      for (std::int32_t e1 = w.starts[a]; e1 < w.starts[a + 1]; ++e1) {
        for (std::int32_t e2 = w.starts[b]; e2 < w.starts[b + 1]; ++e2) {
          double v = 0.0;
          if (!lookup.at(w.columns[e1], w.columns[e2], &v)) {
            w.missing_column = w.columns[e2];
            return false;
          }
          s += w.values[e1] * v * w.values[e2];
        }
      }
      w.k[at(a, b)] = w.k[at(b, a)] = s;
    }
  }
  w.z.assign(static_cast<std::size_t>(count), 0.0);
  w.rk.assign(w.k.size(), 0.0);
  for (std::int32_t a = 0; a < count; ++a) {
    for (std::int32_t b = 0; b < count; ++b) {
      w.z[a] += r_inv[at(a, b)] * w.residual[b];
      double v = 0.0;
      for (std::int32_t c = 0; c < count; ++c) v += r_inv[at(a, c)] * w.k[at(c, b)];
      w.rk[at(a, b)] = v;
    }
  }
  for (std::int32_t a = 0; a < count; ++a) {
    for (std::int32_t b = 0; b < count; ++b) {
      double h = 0.0;
      for (std::int32_t c = 0; c < count; ++c) h += w.rk[at(a, c)] * r_inv[at(c, b)];
      w.q[static_cast<std::size_t>(w.levels[a]) * n + w.levels[b]] += r_inv[at(a, b)] - w.z[a] * w.z[b] / quad_scale - h;
    }
  }
  return true;
}

// The complete subjects' part of the group's sum of Q_i: with their common R^-1,
//   count R^-1 - R^-1 (E / s + K) R^-1,
// E the sum of their e e' and K(u, v) = sum_i x_iu' C^-1 x_iv from the pair sums. Entries of
// C^-1 that C does not store (columns out of the equations) are solved here.
void add_complete_subjects(const CompleteSubjects& complete, const CompleteGroupSums& sums,
                           const std::vector<double>& inverse_block, const std::vector<double>& full_inverse,
                           const std::vector<double>& e_sum, double quad_scale, InverseLookup& lookup, AbiMatrix* c,
                           std::int32_t n, std::vector<double>& q) {
  const std::int32_t m = complete.corner_order;
  const std::size_t corner = static_cast<std::size_t>(m) * (m + 1) / 2;
  // C^-1 on the corner's reached entries, off-diagonal ones counted twice.
  std::vector<double> weighted_inverse(corner, 0.0);
  for (std::int32_t b = 0; b < m; ++b) {
    for (std::int32_t a = 0; a <= b; ++a) {
      const std::size_t at = packed_lower_index(b, a);
      if (!complete.touched[at]) continue;
      double v = 0.0;
      if (!lookup.at(a, b, &v)) {
        if (std::int32_t rc = lookup.solve(c, b)) end_step_on_matrix_code(rc);
        lookup.at(a, b, &v);
      }
      weighted_inverse[at] = (a == b ? 1.0 : 2.0) * v;
    }
  }
  const auto at = [n](std::int32_t a, std::int32_t b) { return static_cast<std::size_t>(a) * n + b; };
  std::vector<double> middle(static_cast<std::size_t>(n) * n);
  for (std::int32_t v = 0; v < n; ++v) {
    for (std::int32_t u = 0; u <= v; ++u) {
      const std::size_t pair = packed_lower_index(v, u);
      const double* t = sums.t.data() + pair * corner;
      double k = 0.0;
      for (std::size_t e = 0; e < corner; ++e) k += weighted_inverse[e] * t[e];
      if (u != v) k *= 0.5;
      middle[at(u, v)] = e_sum[at(u, v)] / quad_scale + k;
      middle[at(v, u)] = e_sum[at(v, u)] / quad_scale + k;
    }
  }
  // R^-1 middle R^-1
  std::vector<double> left(middle.size(), 0.0);
  for (std::int32_t a = 0; a < n; ++a)
    for (std::int32_t cc = 0; cc < n; ++cc) {
      const double r = full_inverse[at(a, cc)];
      if (r == 0.0) continue;
      for (std::int32_t b = 0; b < n; ++b) left[at(a, b)] += r * middle[at(cc, b)];
    }
  const double count = static_cast<double>(sums.subjects);
  for (std::int32_t a = 0; a < n; ++a) {
    for (std::int32_t b = 0; b < n; ++b) {
      double h = 0.0;
      for (std::int32_t cc = 0; cc < n; ++cc) h += left[at(a, cc)] * full_inverse[at(cc, b)];
      q[at(a, b)] += count * inverse_block[packed_index(a, b)] - h;
    }
  }
}

}  // namespace

std::vector<std::vector<double>> repeated_block_derivatives(const GroupWork& work, std::int32_t g) {
  std::vector<std::vector<double>> out;
  const CovParameterLayout& layout = *work.cov_layout;
  if (!layout.has_repeated) return out;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  const std::size_t size = static_cast<std::size_t>(n) * (n + 1) / 2;
  const std::int32_t first = rep.first_param + g * rep.params_per_group;
  const double* v = work.covparm_work + first;
  const auto lag_power = [](double rho, std::int32_t d) { return d == 0 ? 1.0 : d == 1 ? rho : pow_checked(rho, d); };
  switch (rep.kind) {
    case CovKind::vc:
      if (rep.params_per_group > 0 && !is_held(work, first)) {
        std::vector<double> d(size, 0.0);
        for (std::int32_t i = 0; i < n; ++i) d[packed_index(i, i)] = 1.0;
        out.push_back(std::move(d));
      }
      break;
    case CovKind::ar1: {
      const bool with_variance = rep.params_per_group == 2;
      const double rho = v[with_variance ? 1 : 0];
      const double scale = with_variance ? v[0] : 1.0;
      if (with_variance && !is_held(work, first)) {
        std::vector<double> d(size);
        for (std::int32_t i = 0; i < n; ++i)
          for (std::int32_t j = 0; j <= i; ++j) d[packed_index(i, j)] = lag_power(rho, i - j);
        out.push_back(std::move(d));
      }
      if (!is_held(work, first + (with_variance ? 1 : 0))) {
        std::vector<double> d(size);
        for (std::int32_t i = 0; i < n; ++i)
          for (std::int32_t j = 0; j <= i; ++j) {
            const std::int32_t lag = i - j;
            d[packed_index(i, j)] = lag == 0 ? 0.0 : scale * lag * lag_power(rho, lag - 1);
          }
        out.push_back(std::move(d));
      }
      break;
    }
    case CovKind::un:
    case CovKind::chol: {
      std::int32_t index = 0;
      for (std::int32_t k = 0; k < n; ++k) {
        for (std::int32_t l = std::max(0, k - rep.band + 1); l <= k; ++l, ++index) {
          if (is_held(work, first + index)) continue;
          std::vector<double> d(size, 0.0);
          for (std::int32_t mrow = l; mrow < n; ++mrow) {
            const double lm = banded_factor_element(v, mrow, l, rep.band);
            if (mrow == k) {
              d[packed_index(k, k)] = 2.0 * lm;
            } else {
              d[packed_index(k, mrow)] = lm;
            }
          }
          out.push_back(std::move(d));
        }
      }
      break;
    }
    default:
      break;
  }
  return out;
}

int compute_repeated_gradient_entries(const FitContext& fit, const EquationInverseEntries& inverse,
                                      std::int32_t g, const std::vector<std::vector<double>>& derivatives,
                                      std::vector<double>* out) {
  const CovParameterLayout& layout = *fit.work.cov_layout;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  const std::int32_t groups = rep.group_count;
  out->assign(derivatives.size(), 0.0);
  if (derivatives.empty()) return 0;

  // Group g's R block in the scale of the parameters, and its inverse.
  std::vector<double> block(static_cast<std::size_t>(n) * (n + 1) / 2);
  form_r_block(layout, fit.work.covparm_work, g, RBlockScale::profiled, fit.results.residual_variance, block.data());
  std::vector<double> inverse_block = block;
  invert_r_block(inverse_block.data(), n, fit.options.singres);
  std::vector<double> full_inverse;
  unpack(inverse_block, n, full_inverse);

  InverseLookup lookup(inverse);
  AbiMatrix* c = reinterpret_cast<AbiMatrix*>(fit.work.mme_matrix);
  const double quad_scale = fit.work.noprofile != 0 ? 1.0 : fit.results.residual_variance;
  const bool weighted = fit.options.weight_given != 0;
  const std::vector<double> solution_shifted = solution_less_shift(fit.work, fit.results.solution, fit.work.pq);
  const double* solution = solution_shifted.data();
  const std::int32_t* counts = fit.work.repeated_record_counts;
  const double singres = fit.options.singres;
  std::vector<double> q(static_cast<std::size_t>(n) * n, 0.0);
  const SubjectChunks chunks = subject_chunks(rep.subject_count);
  std::vector<ChunkQ> slots;
  // Subjects counted in the group's complete sums add only their residuals' products here.
  const CompleteSubjects* complete = complete_subjects(fit.options, fit.work, std::min(fit.work.pq, LeadingCorner::kLargestOrder));
  const CompleteGroupSums* sums = complete != nullptr && complete->groups[g].subjects > 0 ? &complete->groups[g] : nullptr;
  std::vector<double> e_sum(sums != nullptr ? q.size() : 0, 0.0);

  SubjectChunkPass pass;
  pass.prepare = [&](std::int32_t count) {
    slots.resize(static_cast<std::size_t>(count));
    for (ChunkQ& w : slots) {
      w.levels.resize(static_cast<std::size_t>(n));
      w.residual.resize(static_cast<std::size_t>(n));
      w.sub.resize(static_cast<std::size_t>(n) * (n + 1) / 2);
      w.starts.resize(static_cast<std::size_t>(n) + 1);
    }
  };
  pass.run = [&](std::int32_t k, std::int32_t slot, const RepeatedRecords& records) {
    ChunkQ& w = slots[static_cast<std::size_t>(slot)];
    w.q.assign(static_cast<std::size_t>(n) * n, 0.0);
    w.e.assign(sums != nullptr ? w.q.size() : 0, 0.0);
    w.missing_column = -1;
    w.failed = false;
    for (std::int32_t s = chunks.first(k); s < chunks.first(k + 1); ++s) {
      std::int64_t first = records.subject_begin(s);
      for (std::int32_t l = 0; l < g; ++l) first += std::max(counts[static_cast<std::size_t>(s) * groups + l], 0);
      const std::int32_t count = std::min(counts[static_cast<std::size_t>(s) * groups + g], n);
      if (count <= 0) continue;
      if (sums != nullptr && complete->counted(s, g)) {
        add_residual_products(records, first, n, weighted, solution, w.residual.data(), w.e.data());
        continue;
      }
      const bool in_order = read_subject_records<false>(records, first, count, weighted, solution, 0, w.starts.data(), w.columns,
                                                        w.values, w.residual.data(), nullptr, w.levels.data());
      const double* r_inv = full_inverse.data();
      if (count != n || !in_order) {
        if (!restrict_r_block(block.data(), n, w.levels.data(), count, w.sub.data())) {
          w.failed = true;
          return;
        }
        invert_r_block(w.sub.data(), count, singres);
        unpack(w.sub, count, w.r_inv);
        r_inv = w.r_inv.data();
      }
      if (!add_subject(w, count, r_inv, quad_scale, lookup, n)) return;
    }
  };
  pass.take = [&](std::int32_t, std::int32_t slot) {
    ChunkQ& w = slots[static_cast<std::size_t>(slot)];
    // A usable record always carries a level of the repeated effect; the assembling of the
    // equations has checked them. A file that breaks this ends the step.
    if (w.failed) end_step(kStatusAfterError);
    if (w.missing_column >= 0) {
      if (std::int32_t rc = lookup.solve(c, w.missing_column)) end_step_on_matrix_code(rc);
      return false;
    }
    for (std::size_t e = 0; e < q.size(); ++e) q[e] += w.q[e];
    for (std::size_t e = 0; e < e_sum.size(); ++e) e_sum[e] += w.e[e];
    return true;
  };
  if (sums != nullptr) pass.records_visited = fit.work.spill_records - sums->subjects * n;
  run_subject_chunks(fit.work, chunks, pass);
  if (sums != nullptr) add_complete_subjects(*complete, *sums, inverse_block, full_inverse, e_sum, quad_scale, lookup, c, n, q);

  // Entry = tr(q dR) over the packed dR: off-diagonal elements count twice.
  for (std::size_t p = 0; p < derivatives.size(); ++p) {
    double sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = 0; j <= i; ++j) {
        const double qij = q[static_cast<std::size_t>(i) * n + j];
        sum += (i == j ? qij : qij + q[static_cast<std::size_t>(j) * n + i]) * derivatives[p][packed_index(i, j)];
      }
    }
    (*out)[p] = sum;
  }
  return 0;
}

int compute_repeated_gradient(const FitContext& fit, const double* d_r, std::int32_t g, double* out) {
  if (fit.work.cov_layout == nullptr || !fit.work.cov_layout->has_repeated) return 0;
  const std::int32_t n = fit.work.cov_layout->repeated.block_order;
  try {
    EquationInverseEntries inverse;
    if (const std::int32_t rc = inverse.compute_or_end_step(reinterpret_cast<AbiMatrix*>(fit.work.mme_matrix))) return rc;
    const std::vector<std::vector<double>> derivatives{
        std::vector<double>(d_r, d_r + static_cast<std::size_t>(n) * (n + 1) / 2)};
    std::vector<double> entries;
    if (int erc = compute_repeated_gradient_entries(fit, inverse, g, derivatives, &entries)) return erc;
    *out = entries[0];
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
  return 0;
}

int add_repeated_gradient(const FitContext& fit, std::int32_t* next) {
  if (fit.work.cov_layout == nullptr || !fit.work.cov_layout->has_repeated) return 0;
  if (fit.options.lognote) {
    const ParameterBlock* block = fit.work.parameter_block;
    if (block != nullptr && block->running == 1) {
      host_issue_message(kCatalog, msg::kRepeatedGradientAtIteration,
                         static_cast<std::int64_t>(block->shown_iteration) + 1);
    } else {
      host_issue_message(kCatalog, msg::kRepeatedGradient);
    }
  }
  const RepeatedLayout& rep = fit.work.cov_layout->repeated;
  const double size = 0.5 * rep.block_order * (rep.block_order + 1.0);
  if (size > 2147483647.0) {
    host_issue_message(kCatalog, 8.0 * size > 1.8446744073709552e19 ? msg::kTooManyBytes : msg::kTooManyElements);
    end_step(kStatusAfterError);
  }
  try {
    EquationInverseEntries inverse;
    bool inverse_ready = false;
    for (std::int32_t g = 0; g < rep.group_count; ++g) {
      const std::vector<std::vector<double>> derivatives = repeated_block_derivatives(fit.work, g);
      if (derivatives.empty()) continue;
      if (!inverse_ready) {
        if (const std::int32_t rc = inverse.compute_or_end_step(reinterpret_cast<AbiMatrix*>(fit.work.mme_matrix))) return rc;
        inverse_ready = true;
      }
      std::vector<double> entries;
      if (int rc = compute_repeated_gradient_entries(fit, inverse, g, derivatives, &entries)) return rc;
      for (double e : entries) fit.work.derivative_buffers->gradient[(*next)++] = e;
    }
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
  return 0;
}
