// The mixed-model equations with a REPEATED structure: the residual covariance is block
// diagonal by subject and group, so C, rhs and y'R^-1y are summed subject by subject with the
// inverse of each subject's R block. Runs at every evaluation of the objective: one pass over
// the records, in chunks of subjects on the pool's threads. The sums are of the response less
// its shift X c (GroupWork::shift_coefficients) and the solve that follows puts it back, so a
// response far from 0, or carried by a fixed effect, loses no digits to y'R^-1y and rhs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_block_objects.h"
#include "mme/equation_records.h"
#include "mme/g_block_state.h"
#include "mme/leading_corner.h"
#include "mme/mixed_model_equations.h"
#include "mme/repeated_record_store.h"
#include "mme/row_term_sums.h"
#include "mme/subject_r_block.h"
#include "numeric/compensated_sum.h"
#include "numeric/packed_index.h"
#include "host/message_names.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {
constexpr double kLargestStore = 2147483647.0;

// A group's R block, formed (kept for the subjects that lack levels) and inverted.
struct GroupBlock {
  std::vector<double> formed;
  std::vector<double> inverse;
  BlockInverse summary;
};

// What the subjects of one chunk add to the equations. The leading corner of C (the columns
// below `corner_order`) and of rhs is summed here, and so are the terms beyond it, by position
// in arrival order (RowTermSums: a chunk of subjects with many dense columns adds a term per
// pair of them at every pair of its records); the chunk's sums go into C when it is taken.
struct ChunkSums {
  struct Element {
    std::int32_t a, b;
    double v;
  };
  std::vector<double> corner;
  std::vector<std::uint8_t> touched;
  std::vector<double> rhs;
  std::vector<double> rhs_rounding;      // beside rhs
  RowTermSums far;
  std::vector<Element> far_rhs;          // b unused
  std::vector<double> far_rhs_rounding;  // beside far_rhs
  CompensatedSum y_rinv_y;
  double logdet_r = 0.0;
  double sum_log_weights = 0.0;
  std::int64_t rank_r = 0;
  // Work of one subject.
  std::vector<double> f;
  std::vector<std::int32_t> levels;
  std::vector<double> subject_inverse;

  void clear() {
    std::fill(corner.begin(), corner.end(), 0.0);
    std::fill(touched.begin(), touched.end(), 0);
    std::fill(rhs.begin(), rhs.end(), 0.0);
    std::fill(rhs_rounding.begin(), rhs_rounding.end(), 0.0);
    far.clear();
    far_rhs.clear();
    far_rhs_rounding.clear();
    y_rinv_y = CompensatedSum();
    logdet_r = sum_log_weights = 0.0;
    rank_r = 0;
  }
};

// The records of one subject in one group and the sums they feed.
struct SubjectPass {
  const StepOptions& options;
  const GroupWork& work;
  bool with_c;  // false when the model has no columns
  bool shifted;  // every response less its shift x'c
  const std::vector<std::uint8_t>* mask;
  std::int32_t corner_order;

  bool enters(std::int32_t column) const {
    const std::int32_t p = work.p;
    return column < p || mask->empty() || (*mask)[static_cast<std::size_t>(column - p)] != 0;
  }

  void add(ChunkSums& sums, std::int32_t a, std::int32_t b, double v) const {
    if (b >= corner_order) {
      sums.far.add(a, b, v);
      return;
    }
    const std::size_t k = packed_lower_index(b, a);
    sums.corner[k] += v;
    sums.touched[k] = 1;
  }

  // Adds the subject's t records from `first` with the inverse `rinv` (order t, packed lower
  // triangle).
  void accumulate(ChunkSums& sums, const RepeatedRecords& records, std::int64_t first, std::int32_t t,
                  const double* rinv) const {
    std::vector<double>& f = sums.f;
    f.assign(static_cast<std::size_t>(t), 1.0);
    if (options.weight_given) {
      for (std::int32_t e = 0; e < t; ++e) {
        const double w = records.weight(first + e);
        f[e] = std::sqrt(w);
        sums.sum_log_weights += std::log(w);
      }
    }
    for (std::int32_t e = 0; e < t; ++e) {
      const std::int32_t e_entries = records.entries(first + e);
      const std::int32_t* e_columns = records.columns(first + e);
      const double* e_values = records.values(first + e);
      const double e_response = records.response(first + e, shifted);
      for (std::int32_t k = 0; k < t; ++k) {
        const std::int32_t k_entries = records.entries(first + k);
        const std::int32_t* k_columns = records.columns(first + k);
        const double* k_values = records.values(first + k);
        const double k_response = records.response(first + k, shifted);
        const double r = f[e] * rinv[packed_lower_index(std::max(e, k), std::min(e, k))] * f[k];
        // y_e r y_k with the rounding of both products carried: the terms are of the size of
        // the response's square, their sum's digits below it are y'Py's.
        const double yr = e_response * r;
        sums.y_rinv_y.add_product(yr, k_response);
        sums.y_rinv_y.add(std::fma(e_response, r, -yr) * k_response);
        if (!with_c) continue;
        for (std::int32_t l = 0; l < e_entries; ++l) {
          const std::int32_t a = e_columns[l];
          if (!enters(a)) continue;
          const double j = r * e_values[l];
          for (std::int32_t m = (k == e ? l : 0); m < k_entries; ++m) {
            const std::int32_t b = k_columns[m];
            if (b < a || !enters(b)) continue;
            add(sums, a, b, k_values[m] * j);
          }
          // r x_a y_k with the rounding of both products carried beside rhs: with the
          // response's mean far from 0, b'rhs cancels y'R^-1 y to the last digits of both.
          const double jy = j * k_response;
          const double jy_rounding = std::fma(j, k_response, -jy) + std::fma(r, e_values[l], -j) * k_response;
          if (a < corner_order) {
            add_carrying(sums.rhs[a], sums.rhs_rounding[a], jy);
            sums.rhs_rounding[a] += jy_rounding;
          } else {
            sums.far_rhs.push_back({a, 0, jy});
            sums.far_rhs_rounding.push_back(jy_rounding);
          }
        }
      }
    }
  }
};

// C c over the first `shifted` columns of the finished C (c: `coefficients`) into `out` (order
// entries).
void keep_shift_column(AbiMatrix* c, std::int32_t order, std::int32_t shifted, const double* coefficients, double* out) {
  std::fill(out, out + order, 0.0);
  if (c->kind == qor::abi::kMatrixSparse && c->row_starts != nullptr && c->column_indexes != nullptr &&
      c->values != nullptr) {
    // The upper triangle by rows: (r, k), k >= r, is C(r, k) and C(k, r).
    for (std::int32_t r = 0; r < shifted; ++r) {
      for (std::int32_t k = c->row_starts[r]; k < c->row_starts[r + 1]; ++k) {
        const std::int32_t j = static_cast<std::int32_t>(c->column_indexes[k]);
        out[j] += coefficients[r] * c->values[k];
        if (j != r && j < shifted) out[r] += coefficients[j] * c->values[k];
      }
    }
    return;
  }
  if (c->methods == nullptr || c->methods->mx_get_element == nullptr) end_step_on_matrix_code(qor::abi::kMatrixMissing);
  for (std::int32_t r = 0; r < shifted; ++r) {
    for (std::int32_t j = 0; j < order; ++j) {
      double v = 0.0;
      if (const std::int32_t code = c->methods->mx_get_element(c, r, j, &v); code != 0) end_step_on_matrix_code(code);
      out[j] += coefficients[r] * v;
    }
  }
}

}  // namespace

int build_repeated_equations(const FitContext& fit) {
  const CovParameterLayout& layout = *fit.work.cov_layout;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  fit.results.fit_sums.logdet_r = 0.0;
  fit.work.shifted_sums = 0;  // rhs is summed here, of the response less its shift when repeated_response_shifted
  std::int64_t rank_r = 0;

  AbiMatrix* c = fit.work.pq >= 1 ? fit.work.mme_matrix : nullptr;
  if (fit.work.pq >= 1 && c == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  std::vector<std::uint8_t> mask;
  if (c != nullptr) {
    set_matrix_order(c, fit.work.pq);
    c->fixed_columns = fit.work.p;
    for (std::int32_t k = 0; k < fit.work.pq; ++k) add_matrix_element(c, k, k, 0.0);
    std::memset(fit.work.rhs, 0, sizeof(double) * static_cast<std::size_t>(fit.work.pq));
    if (fit.work.rhs_rounding != nullptr) {
      std::memset(fit.work.rhs_rounding, 0, sizeof(double) * static_cast<std::size_t>(fit.work.pq));
    }
    if (!fit.results.variances_positive && !layout.terms.empty()) mask = active_random_columns(layout, fit.work.covparm_work);
  }
  fit.results.fit_sums.sum_log_weights = 0.0;

  const CovBlockObjectsResult formed = form_r_block_objects(layout, fit.work.covparm_work, fit.work.r_block_objects,
                                                            RBlockScale::profiled, fit.results.residual_variance);
  if (formed.code != GBlockCode::ok) {
    end_step_on_matrix_code(formed.code == GBlockCode::matrix_failure ? formed.matrix_code : qor::abi::kMatrixMissing);
  }
  const std::size_t packed_size = static_cast<std::size_t>(n) * (n + 1) / 2;
  std::vector<GroupBlock> groups(static_cast<std::size_t>(rep.group_count));
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    const AbiMatrix* b = fit.work.r_block_objects[g];
    groups[g].formed.assign(b->values, b->values + packed_size);
    groups[g].inverse = groups[g].formed;
    groups[g].summary = invert_r_block(groups[g].inverse.data(), n, fit.options.singres);
  }

  // Record stores for one subject and group: N records of at most L_max entries each.
  const double store = (static_cast<double>(fit.work.max_row_length) + 2.0) * n;
  if (store > kLargestStore || packed_size > static_cast<std::size_t>(kLargestStore)) {
    end_step_on_message(msg::kTooManyElements);
  }
  LeadingCorner corner(c != nullptr ? fit.work.pq : 0);
  // The fixed-effect solutions take the shift back: without it (or without the column of C to
  // carry it back to rhs) the response enters as it is.
  const bool shifted = c != nullptr && repeated_response_shifted(fit.work);
  const SubjectPass pass{fit.options, fit.work, c != nullptr, shifted, &mask, corner.order()};
  const std::size_t corner_size = static_cast<std::size_t>(corner.order()) * (corner.order() + 1) / 2;
  const std::int32_t groups_per_subject = rep.group_count;
  const std::int32_t* counts = fit.work.repeated_record_counts;
  const SubjectChunks chunks = subject_chunks(rep.subject_count);
  std::vector<ChunkSums> slots;
  // Summed in a fixed order (the sums by pair of levels, then chunk by chunk in subject order),
  // whatever the number of threads.
  CompensatedSum y_rinv_y;
  double* rhs = fit.work.rhs;
  // Where the caller keeps no rounding beside rhs, it is summed here and dropped.
  std::vector<double> dropped_rounding(fit.work.rhs_rounding == nullptr && c != nullptr ? fit.work.pq : 0, 0.0);
  double* rhs_rounding = fit.work.rhs_rounding != nullptr ? fit.work.rhs_rounding : dropped_rounding.data();

  // The subjects that share their group's R block, from their sums by pair of levels.
  const CompleteSubjects* complete = c != nullptr ? complete_subjects(fit.options, fit.work, corner.order()) : nullptr;
  if (complete != nullptr) {
    const std::int32_t m = corner.order();
    std::vector<double> sum_t(corner_size), sum_xy(static_cast<std::size_t>(m)), sum_xy_rounding(sum_xy.size());
    for (std::int32_t g = 0; g < rep.group_count; ++g) {
      const CompleteGroupSums& sums = complete->groups[g];
      if (sums.subjects == 0) continue;
      rank_r += sums.subjects * groups[g].summary.rank;
      fit.results.fit_sums.logdet_r += static_cast<double>(sums.subjects) * groups[g].summary.log_det;
      fit.results.fit_sums.sum_log_weights += sums.sum_log_weights;
      std::fill(sum_t.begin(), sum_t.end(), 0.0);
      std::fill(sum_xy.begin(), sum_xy.end(), 0.0);
      std::fill(sum_xy_rounding.begin(), sum_xy_rounding.end(), 0.0);
      for (std::size_t pair = 0; pair < packed_size; ++pair) {
        const double r = groups[g].inverse[pair];
        const double* t = sums.t.data() + pair * corner_size;
        for (std::size_t at = 0; at < corner_size; ++at) sum_t[at] += r * t[at];
        const double* xy = sums.xy.data() + pair * static_cast<std::size_t>(m);
        for (std::int32_t a = 0; a < m; ++a) {
          const double v = r * xy[a];
          add_carrying(sum_xy[a], sum_xy_rounding[a], v);
          sum_xy_rounding[a] += std::fma(r, xy[a], -v);
        }
        y_rinv_y.add_product(r, sums.yy[pair]);
      }
      for (std::int32_t b = 0; b < m; ++b) {
        if (!pass.enters(b)) continue;
        for (std::int32_t a = 0; a <= b; ++a) {
          const std::size_t at = packed_lower_index(b, a);
          if (complete->touched[at] && pass.enters(a)) corner.add(c, a, b, sum_t[at]);
        }
        add_carrying(rhs[b], rhs_rounding[b], sum_xy[b]);
        rhs_rounding[b] += sum_xy_rounding[b];
      }
    }
  }

  SubjectChunkPass chunk_pass;
  chunk_pass.prepare = [&](std::int32_t count) {
    slots.resize(static_cast<std::size_t>(count));
    for (ChunkSums& sums : slots) {
      sums.corner.assign(corner_size, 0.0);
      sums.touched.assign(corner_size, 0);
      sums.rhs.assign(static_cast<std::size_t>(corner.order()), 0.0);
      sums.rhs_rounding.assign(static_cast<std::size_t>(corner.order()), 0.0);
      sums.levels.assign(static_cast<std::size_t>(n), 0);
      sums.far.reset(0, fit.work.pq, corner.order(), fit.work.pq, false);
    }
  };
  chunk_pass.run = [&](std::int32_t k, std::int32_t slot, const RepeatedRecords& records) {
    ChunkSums& sums = slots[static_cast<std::size_t>(slot)];
    sums.clear();
    for (std::int32_t s = chunks.first(k); s < chunks.first(k + 1); ++s) {
      std::int64_t first = records.subject_begin(s);
      for (std::int32_t g = 0; g < groups_per_subject; ++g) {
        const std::int32_t t = counts[static_cast<std::size_t>(s) * groups_per_subject + g];
        if (t <= 0) continue;
        if (complete != nullptr && complete->counted(s, g)) {
          first += t;
          continue;
        }
        for (std::int32_t j = 0; j < t; ++j) sums.levels[j] = records.level(first + j);
        if (covers_levels_in_order(sums.levels.data(), t, n)) {
          sums.rank_r += groups[g].summary.rank;
          sums.logdet_r += groups[g].summary.log_det;
          pass.accumulate(sums, records, first, t, groups[g].inverse.data());
        } else {
          // The levels were checked when the records were read.
          sums.subject_inverse.assign(static_cast<std::size_t>(t) * (t + 1) / 2, 0.0);
          restrict_r_block(groups[g].formed.data(), n, sums.levels.data(), t, sums.subject_inverse.data());
          const BlockInverse inv = invert_r_block(sums.subject_inverse.data(), t, fit.options.singres);
          sums.rank_r += inv.rank;
          sums.logdet_r += inv.log_det;
          pass.accumulate(sums, records, first, t, sums.subject_inverse.data());
        }
        first += t;
      }
    }
    sums.far.seal();
  };
  chunk_pass.take = [&](std::int32_t, std::int32_t slot) {
    const ChunkSums& sums = slots[static_cast<std::size_t>(slot)];
    y_rinv_y.add(sums.y_rinv_y);
    rank_r += sums.rank_r;
    fit.results.fit_sums.logdet_r += sums.logdet_r;
    fit.results.fit_sums.sum_log_weights += sums.sum_log_weights;
    if (c == nullptr) return true;
    for (std::int32_t b = 0; b < corner.order(); ++b) {
      for (std::int32_t a = 0; a <= b; ++a) {
        const std::size_t at = packed_lower_index(b, a);
        if (sums.touched[at]) corner.add(c, a, b, sums.corner[at]);
      }
      add_carrying(rhs[b], rhs_rounding[b], sums.rhs[b]);
      rhs_rounding[b] += sums.rhs_rounding[b];
    }
    for (std::int32_t a = 0; a < fit.work.pq; ++a) {
      sums.far.visit_row(a, [&](std::int32_t b, double v) { add_matrix_element(c, a, b, v); });
    }
    for (std::size_t i = 0; i < sums.far_rhs.size(); ++i) {
      const ChunkSums::Element& e = sums.far_rhs[i];
      add_carrying(rhs[e.a], rhs_rounding[e.a], e.v);
      rhs_rounding[e.a] += sums.far_rhs_rounding[i];
    }
    return true;
  };
  if (complete != nullptr) {
    chunk_pass.records_visited = fit.work.spill_records;
    for (const CompleteGroupSums& sums : complete->groups) chunk_pass.records_visited -= sums.subjects * n;
  }
  run_subject_chunks(fit.work, chunks, chunk_pass);
  fit.results.fit_sums.y_rinv_y = y_rinv_y.value();
  fit.work.rank_r = static_cast<std::int32_t>(rank_r);
  fit.work.repeated_levels_checked = 1;

  fit.work.shift_pending = 0;
  if (c == nullptr) return 0;
  corner.flush(c);
  if (!layout.terms.empty() && fit.work.q > 0) {
    if (const int g = form_invert_g_blocks(fit, 0); g != 0) return kRejectedPoint;
    add_g_inverse_blocks(fit.work);
  }
  finish_matrix(c);
  if (shifted) {
    keep_shift_column(c, fit.work.pq, fit.work.shift_columns, fit.work.shift_coefficients, fit.work.shift_column);
    fit.work.shift_pending = 1;
  }
  return 0;
}

void restore_response_shift(GroupWork& work, GroupResults& results) {
  if (work.shift_pending == 0) return;
  work.shift_pending = 0;
  const double* c = work.shift_coefficients;
  const double* column = work.shift_column;
  // The build summed y* = y - X c: y'R^-1y = y*'R^-1y* + 2 c'X'R^-1y* + c'X'R^-1X c, with
  // X'R^-1y* the fixed rows of rhs and X'R^-1X c those of C c (`column`); rhs = rhs* + C c.
  const std::int32_t k = work.shift_columns;
  CompensatedSum y_rinv_y;
  y_rinv_y.add(results.fit_sums.y_rinv_y);
  for (std::int32_t j = 0; j < k; ++j) {
    y_rinv_y.add_product(2.0 * c[j], work.rhs[j]);
    if (work.rhs_rounding != nullptr) y_rinv_y.add_product(2.0 * c[j], work.rhs_rounding[j]);
  }
  for (std::int32_t j = 0; j < k; ++j) y_rinv_y.add_product(c[j], column[j]);
  results.fit_sums.y_rinv_y = y_rinv_y.value();
  for (std::int32_t i = 0; i < work.pq; ++i) {
    if (column[i] == 0.0) continue;
    if (work.rhs_rounding != nullptr) {
      add_carrying(work.rhs[i], work.rhs_rounding[i], column[i]);
    } else {
      work.rhs[i] += column[i];
    }
  }
  // The solution for y is that for y* with c added to the fixed-effect solutions.
  for (std::int32_t j = 0; j < k; ++j) results.solution[j] += c[j];
}
