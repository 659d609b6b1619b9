// REPEATED part of the gradient. Per subject and group the records are gathered, the group's R
// block is restricted to the subject's levels (its own inverse when the subject is complete
// and in order), and K_i = W_i C^-1 W_i' is formed from the selected inverse of C. Each term
// being linear in dR, the subjects' Q_i = R_i^-1 - z z'/s - R_i^-1 K_i R_i^-1 are summed into
// one matrix of the block's order, and every parameter's entry is its trace with dR. Entries
// of C^-1 that C does not store come from unit solves, cached per column.
#include "estimate/repeated_gradient.h"

#include <cmath>
#include <new>
#include <unordered_map>

#include "numeric/packed_index.h"
#include "state/proc_state.h"
#include "state/derivative_buffers.h"
#include "mme/equation_inverse_entries.h"
#include "estimate/fit_steps.h"
#include "state/parameter_block.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/r_blocks.h"
#include "mme/spill_record.h"
#include "mme/subject_r_block.h"
#include "numeric/checked_math.h"
#include "qor/abi/matrix_extension.h"
#include "mme/banded_factor.h"
#include "host/message_names.h"

namespace {

using AbiMatrix = qor::abi::MatrixObject;


// The records of one subject in one group, design values and residuals scaled by sqrt(w).
struct SubjectRecords {
  std::int32_t count = 0;
  bool in_order = true;
  std::vector<std::int32_t> levels;
  std::vector<double> residual;
  std::vector<std::vector<std::int32_t>> columns;
  std::vector<std::vector<double>> values;
};

// C^-1 entries: the selected inverse, else a solved column kept for later use.
class InverseLookup {
 public:
  InverseLookup(const EquationInverseEntries& entries, AbiMatrix* c) : entries_(entries), c_(c) {}
  // 0 or the extension's code.
  std::int32_t at(std::int32_t i, std::int32_t j, double* v) {
    if (const double* hit = entries_.find(i, j)) {
      *v = *hit;
      return 0;
    }
    auto found = columns_.find(j);
    if (found == columns_.end()) {
      std::vector<double> x;
      if (std::int32_t rc = solve_inverse_column(c_, j, work_, x)) return rc;
      found = columns_.emplace(j, std::move(x)).first;
    }
    *v = found->second[static_cast<std::size_t>(i)];
    return 0;
  }

 private:
  const EquationInverseEntries& entries_;
  AbiMatrix* c_;
  std::unordered_map<std::int32_t, std::vector<double>> columns_;
  std::vector<double> work_;
};

// Full symmetric w x w from packed.
std::vector<double> unpack(const std::vector<double>& packed, std::int32_t w) {
  std::vector<double> out(static_cast<std::size_t>(w) * w);
  for (std::int32_t a = 0; a < w; ++a)
    for (std::int32_t b = 0; b < w; ++b) out[static_cast<std::size_t>(a) * w + b] = packed[packed_index(a, b)];
  return out;
}

// Adds one subject's Q_i = R_i^-1 - z z' / s - R_i^-1 K_i R_i^-1 (z = R_i^-1 e_i, K_i = W_i C^-1 W_i')
// into the group's order-n matrix q at the subject's levels. Every derivative's entry is then
// the trace of q with dR. 0 or the extension's code.
std::int32_t add_subject(const SubjectRecords& r, const std::vector<double>& r_inv, double quad_scale,
                         InverseLookup& lookup, std::int32_t n, std::vector<double>& q) {
  const std::int32_t w = r.count;
  const auto at = [w](std::int32_t a, std::int32_t b) { return static_cast<std::size_t>(a) * w + b; };
  std::vector<double> k(static_cast<std::size_t>(w) * w, 0.0);
  for (std::int32_t a = 0; a < w; ++a) {
    for (std::int32_t b = 0; b <= a; ++b) {
      double s = 0.0;
      for (std::size_t e1 = 0; e1 < r.columns[a].size(); ++e1) {
        for (std::size_t e2 = 0; e2 < r.columns[b].size(); ++e2) {
          double v = 0.0;
          if (std::int32_t rc = lookup.at(r.columns[a][e1], r.columns[b][e2], &v)) return rc;
          s += r.values[a][e1] * v * r.values[b][e2];
        }
      }
      k[at(a, b)] = k[at(b, a)] = s;
    }
  }
  std::vector<double> z(static_cast<std::size_t>(w), 0.0), rk(k.size(), 0.0);
  for (std::int32_t a = 0; a < w; ++a) {
    for (std::int32_t b = 0; b < w; ++b) {
      z[a] += r_inv[at(a, b)] * r.residual[b];
      double v = 0.0;
      for (std::int32_t c = 0; c < w; ++c) v += r_inv[at(a, c)] * k[at(c, b)];
      rk[at(a, b)] = v;
    }
  }
  for (std::int32_t a = 0; a < w; ++a) {
    for (std::int32_t b = 0; b < w; ++b) {
      double h = 0.0;
      for (std::int32_t c = 0; c < w; ++c) h += rk[at(a, c)] * r_inv[at(c, b)];
      q[static_cast<std::size_t>(r.levels[a]) * n + r.levels[b]] += r_inv[at(a, b)] - z[a] * z[b] / quad_scale - h;
    }
  }
  return 0;
}

// Reads one record into slot j of `r`; false when the read failed (the step has ended).
bool read_record(ProcState* state, std::vector<std::int32_t>& idx, std::vector<double>& val,
                 SubjectRecords* r, std::int32_t j, bool keep) {
  std::int32_t entries = 0;
  const std::int32_t status = read_spill_record(state, state->work.spill_files->usable_file, &entries, idx.data(), val.data());
  if (status < 0) return false;
  if (!keep) return true;
  const double weight = state->options.weight_given ? val[static_cast<std::size_t>(entries) + 1] : 1.0;
  const double f = std::sqrt(weight);
  double fitted = 0.0;
  r->columns[j].assign(idx.begin(), idx.begin() + entries);
  r->values[j].resize(static_cast<std::size_t>(entries));
  for (std::int32_t e = 0; e < entries; ++e) {
    fitted += val[e] * state->results.solution[idx[e]];
    r->values[j][e] = f * val[e];
  }
  r->residual[j] = f * (val[static_cast<std::size_t>(entries)] - fitted);
  r->levels[j] = idx[static_cast<std::size_t>(entries) + 1];
  if (r->levels[j] != j) r->in_order = false;
  return true;
}

}  // namespace

std::vector<std::vector<double>> repeated_block_derivatives(const ProcState* state, std::int32_t g) {
  std::vector<std::vector<double>> out;
  const CovParameterLayout& layout = *state->work.cov_layout;
  if (!layout.has_repeated) return out;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  const std::size_t size = static_cast<std::size_t>(n) * (n + 1) / 2;
  const std::int32_t first = rep.first_param + g * rep.params_per_group;
  const double* v = state->work.covparm_work + first;
  const auto lag_power = [](double rho, std::int32_t d) { return d == 0 ? 1.0 : d == 1 ? rho : pow_checked(rho, d); };
  switch (rep.kind) {
    case CovKind::vc:
      if (rep.params_per_group > 0 && !is_held(state, first)) {
        std::vector<double> d(size, 0.0);
        for (std::int32_t i = 0; i < n; ++i) d[packed_index(i, i)] = 1.0;
        out.push_back(std::move(d));
      }
      break;
    case CovKind::ar1: {
      const bool with_variance = rep.params_per_group == 2;
      const double rho = v[with_variance ? 1 : 0];
      const double scale = with_variance ? v[0] : 1.0;
      if (with_variance && !is_held(state, first)) {
        std::vector<double> d(size);
        for (std::int32_t i = 0; i < n; ++i)
          for (std::int32_t j = 0; j <= i; ++j) d[packed_index(i, j)] = lag_power(rho, i - j);
        out.push_back(std::move(d));
      }
      if (!is_held(state, first + (with_variance ? 1 : 0))) {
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
          if (is_held(state, first + index)) continue;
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

int compute_repeated_gradient_entries(ProcState* state, const EquationInverseEntries& inverse,
                                      std::int32_t g, const std::vector<std::vector<double>>& derivatives,
                                      std::vector<double>* out) {
  const CovParameterLayout& layout = *state->work.cov_layout;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  const std::int32_t groups = rep.group_count;
  if (state->work.spill_files == nullptr || state->work.spill_files->usable_file == nullptr) {
    end_step_on_message(msg::kNoUtilityFile);
  }
  const std::int32_t reset = host_reset_utility_file(state->work.spill_files->usable_file, 0);
  if (reset < 0) {
    host_report_status(0, static_cast<std::uint32_t>(reset));
    end_step(kStatusAfterError);
  }

  // Group g's R block in the scale of the parameters, and its inverse.
  std::vector<double> block(static_cast<std::size_t>(n) * (n + 1) / 2);
  form_r_block(layout, state->work.covparm_work, g, RBlockScale::profiled, state->results.residual_variance, block.data());
  std::vector<double> inverse_block = block;
  invert_r_block(inverse_block.data(), n, state->options.singres);
  const std::vector<double> full_inverse = unpack(inverse_block, n);

  const std::size_t buffer = static_cast<std::size_t>(state->work.pq) + 2;
  std::vector<std::int32_t> idx(buffer);
  std::vector<double> val(buffer);
  SubjectRecords r;
  r.levels.resize(static_cast<std::size_t>(n));
  r.residual.resize(static_cast<std::size_t>(n));
  r.columns.resize(static_cast<std::size_t>(n));
  r.values.resize(static_cast<std::size_t>(n));
  InverseLookup lookup(inverse, reinterpret_cast<AbiMatrix*>(state->work.mme_matrix));
  const double quad_scale = state->work.noprofile != 0 ? 1.0 : state->results.residual_variance;
  std::vector<double> q(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> sub(static_cast<std::size_t>(n) * (n + 1) / 2);
  for (std::int32_t s = 0; s < rep.subject_count; ++s) {
    for (std::int32_t l = 0; l < groups; ++l) {
      const std::int32_t w = state->work.repeated_record_counts[static_cast<std::size_t>(s) * groups + l];
      r.count = std::min(w, n);
      r.in_order = true;
      for (std::int32_t j = 0; j < w; ++j) {
        if (!read_record(state, idx, val, &r, j, l == g && j < n)) return 1;
      }
      if (l != g || w == 0 || derivatives.empty()) continue;
      std::vector<double> r_inv;
      if (w == n && r.in_order) {
        r_inv = full_inverse;
      } else {
        if (!restrict_r_block(block.data(), n, r.levels.data(), r.count, sub.data())) {
          // A usable record always carries a level of the repeated effect; the assembling
          // of the equations has checked them. A file that breaks this ends the step.
          end_step(kStatusAfterError);
        }
        invert_r_block(sub.data(), r.count, state->options.singres);
        r_inv = unpack(sub, r.count);
      }
      if (std::int32_t rc = add_subject(r, r_inv, quad_scale, lookup, n, q)) {
        end_step_on_matrix_code(rc);
      }
    }
  }
  // Entry = tr(q dR) over the packed dR: off-diagonal elements count twice.
  out->assign(derivatives.size(), 0.0);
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

int compute_repeated_gradient(ProcState* state, const double* d_r, std::int32_t g, double* out) {
  if (state->work.cov_layout == nullptr || !state->work.cov_layout->has_repeated) return 0;
  const std::int32_t n = state->work.cov_layout->repeated.block_order;
  try {
    EquationInverseEntries inverse;
    if (const std::int32_t rc = inverse.compute_or_end_step(reinterpret_cast<AbiMatrix*>(state->work.mme_matrix))) return rc;
    const std::vector<std::vector<double>> derivatives{
        std::vector<double>(d_r, d_r + static_cast<std::size_t>(n) * (n + 1) / 2)};
    std::vector<double> entries;
    if (int erc = compute_repeated_gradient_entries(state, inverse, g, derivatives, &entries)) return erc;
    *out = entries[0];
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
  return 0;
}

int add_repeated_gradient(ProcState* state, std::int32_t* next) {
  if (state->work.cov_layout == nullptr || !state->work.cov_layout->has_repeated) return 0;
  if (state->options.lognote) {
    const ParameterBlock* block = state->work.parameter_block;
    if (block != nullptr && block->running == 1) {
      host_issue_message(kCatalog, msg::kRepeatedGradientAtIteration,
                         static_cast<std::int64_t>(block->shown_iteration) + 1);
    } else {
      host_issue_message(kCatalog, msg::kRepeatedGradient);
    }
  }
  const RepeatedLayout& rep = state->work.cov_layout->repeated;
  const double size = 0.5 * rep.block_order * (rep.block_order + 1.0);
  if (size > 2147483647.0) {
    host_issue_message(kCatalog, 8.0 * size > 1.8446744073709552e19 ? 349 : 351);
    end_step(kStatusAfterError);
  }
  try {
    EquationInverseEntries inverse;
    bool inverse_ready = false;
    for (std::int32_t g = 0; g < rep.group_count; ++g) {
      const std::vector<std::vector<double>> derivatives = repeated_block_derivatives(state, g);
      if (derivatives.empty()) continue;
      if (!inverse_ready) {
        if (const std::int32_t rc = inverse.compute_or_end_step(reinterpret_cast<AbiMatrix*>(state->work.mme_matrix))) return rc;
        inverse_ready = true;
      }
      std::vector<double> entries;
      if (int rc = compute_repeated_gradient_entries(state, inverse, g, derivatives, &entries)) return rc;
      for (double e : entries) state->work.derivative_buffers->gradient[(*next)++] = e;
    }
  } catch (const std::bad_alloc&) {
    end_step(kOutOfMemory);
  }
  return 0;
}
