// C = [X'WX, X'WZ; Z'WX, Z'WZ + G^-1] and rhs = [X'Wy; Z'Wy] from the usable-observation
// records. The estimation build runs once per BY group and fixes C's pattern (every G-inverse
// position included); between evaluations only the G-inverse part is rewritten in place.
#include "mme/mixed_model_equations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "numeric/packed_index.h"
#include "numeric/vector_kernels.h"
#include "state/parameter_block.h"
#include "state/progress_notes.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/equation_records.h"
#include "mme/equation_sums.h"
#include "mme/g_block_walk.h"
#include "mme/relative_factor.h"
#include "mme/response_shift.h"
#include "mme/spill_record.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {

bool has_random_terms(const GroupWork& work) {
  return work.cov_layout != nullptr && !work.cov_layout->terms.empty() && work.q > 0;
}

// Every G block value set to 0, so that the estimation build adds every G-inverse position.
void zero_g_blocks(GroupWork& work) {
  walk_term_groups(*work.cov_layout, [&](std::size_t, const CovTermLayout&, std::int32_t, std::size_t k) {
    AbiMatrix* b = work.g_block_objects != nullptr ? work.g_block_objects[k] : nullptr;
    if (b == nullptr || b->values == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    if (b->methods != nullptr && b->methods->mx_fill != nullptr) {
      if (const std::int32_t c = b->methods->mx_fill(b, 0.0); c != 0) end_step_on_matrix_code(c);
    } else {
      std::memset(b->values, 0, sizeof(double) * static_cast<std::size_t>(b->value_count));
    }
    return true;
  });
}

// Each random column's end, among the random columns, of the entries Z'WZ keeps in its row
// (EquationSums::keep_in_zz): the G-inverse updates read its diagonal and, where G's block is
// held dense, the entries inside the block; C holds every entry.
std::vector<std::int32_t> zz_row_ends(const GroupWork& work) {
  std::vector<std::int32_t> ends(static_cast<std::size_t>(work.q));
  for (std::size_t j = 0; j < ends.size(); ++j) ends[j] = static_cast<std::int32_t>(j) + 1;
  for (const CovTermLayout& term : work.cov_layout->terms) {
    if (term.storage != GBlockStorage::dense || term.relative_factor) continue;
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        const std::int64_t first = random_column(term, 0, s, g, 0);
        for (std::int32_t k = 0; k < term.block_order; ++k) {
          ends[static_cast<std::size_t>(first + k)] = static_cast<std::int32_t>(first + term.block_order);
        }
      }
    }
  }
  return ends;
}

// Gives C (and Z'WZ when `zz` is set) the data part of every usable record as its rows, each
// with its diagonal, and sums rhs; with `xx`, X'X without weights too (then finished): C's
// leading block when no weight is given, else summed beside C. The
// records are summed in batches on the procedure's threads, each owning a run of C's rows, so
// that every position receives its terms in record order on any number of threads. Where the
// group keeps shifted sums, rhs and y'Wy of the response less its shift X c are
// summed beside: with the response far from 0, those of y itself have lost the digits y'Py and
// the solution live in.
void accumulate_records(const FitContext& fit, AbiMatrix* c, AbiMatrix* zz,
                        const std::vector<std::uint8_t>& mask, AbiMatrix* xx,
                        const RelativeBlockMap& blocks) {
  rewind_usable_records(fit.work);
  fit.results.fit_sums.sum_log_weights = 0.0;
  EquationRecord record = make_equation_record(fit.work);
  const std::int32_t p = fit.work.p;
  EquationSums sums(fit.work.pq, p, fit.work.spill_records, equation_sum_lanes(fit.work.spill_records));
  // Under weights X'X differs from C's leading block: it is summed beside C, over the fixed
  // columns alone (the random ones masked off) and every weight 1.
  const bool xx_apart = xx != nullptr && fit.options.weight_given;
  std::optional<EquationSums> xx_sums;
  std::optional<EquationRecordSummer> xx_summer;
  const std::vector<std::uint8_t> fixed_only(static_cast<std::size_t>(fit.work.pq - p), 0);
  const RelativeBlockMap no_blocks;
  EquationRecordBatch xx_batch;
  if (xx_apart) {
    xx_sums.emplace(p, p, fit.work.spill_records);
    xx_summer.emplace(*xx_sums, fixed_only, p, no_blocks, nullptr);
  }
  double* shifted_rhs = fit.work.shift_columns > 0 ? fit.work.shifted_rhs : nullptr;
  if (shifted_rhs != nullptr) std::memset(shifted_rhs, 0, sizeof(double) * static_cast<std::size_t>(fit.work.pq));
  double shifted_yy = 0.0;
  EquationRecordSummer summer(sums, mask, p, blocks, fit.work.rhs, shifted_rhs);
  EquationRecordBatch batch;
  SpillRecordReader reader(fit.work, fit.work.spill_files->usable_file);
  ProgressCounter summed(msg::kEquationRecordsProgress, fit.work.spill_records);
  for (std::int64_t n = 0; n < fit.work.spill_records; ++n) {
    summed.advance(n);
    record.entries = 0;
    record.status = reader.read(&record.entries, record.columns.data(), record.values.data());
    if (record.status > 0) continue;
    if (xx_apart) {
      xx_batch.add(record.columns.data(), record.values.data(), record.entries, 0.0, 1.0);
      if (xx_batch.full()) xx_summer->add(xx_batch);
    }
    double w = 1.0;
    if (fit.options.weight_given) {
      w = record.weight();
      fit.results.fit_sums.sum_log_weights += std::log(w);
    }
    const double y = record.response();
    const double shift = shifted_rhs != nullptr ? record_shift(fit.work, record.columns.data(), record.values.data(), record.entries) : 0.0;
    shifted_yy += w * (y - shift) * (y - shift);
    batch.add(record.columns.data(), record.values.data(), record.entries, y, w, shift);
    if (batch.full()) summer.add(batch);
  }
  summer.add(batch);
  report_count_progress(msg::kEquationRowsProgress, fit.work.pq);
  if (shifted_rhs != nullptr) {
    fit.work.shifted_y_rinv_y = shifted_yy;
    fit.work.shifted_sums = 1;
  }
  if (zz != nullptr) sums.keep_in_zz(zz_row_ends(fit.work));
  summer.finish(c, zz, xx_apart ? nullptr : xx);
  if (xx_apart) {
    xx_summer->add(xx_batch);
    xx_summer->finish(xx, nullptr);
  }
  if (xx != nullptr) finish_matrix(xx);
}

// Diagonal value of row `row` of a finished sparse matrix (its first stored entry).
double& stored_diagonal(AbiMatrix* m, std::int32_t row) {
  return m->values[m->row_starts[row]];
}

}  // namespace

std::vector<std::uint8_t> active_random_columns(const CovParameterLayout& layout, const double* params) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(layout.random_columns), 0);
  for (const CovTermLayout& term : layout.terms) {
    const std::int64_t first = term.first_random_column;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int64_t base = first + static_cast<std::int64_t>(g) * term.block_order;
      if (term.kind == CovKind::vc) {
        std::int64_t k = base;
        for (std::int32_t e = 0; e < term.effect_count; ++e) {
          const bool on = params[term_parameter(term, g, e)] > 0.0;
          for (std::int32_t c = 0; c < term.effect_columns[static_cast<std::size_t>(e)]; ++c) mask[k++] = on;
        }
      } else if (term.kind == CovKind::toep && term.storage == GBlockStorage::diagonal) {
        const bool on = params[term_parameter(term, g, 0)] > 0.0;
        for (std::int32_t k = 0; k < term.block_order; ++k) mask[base + k] = on;
      } else if (term.storage != GBlockStorage::none) {
        for (std::int32_t k = 0; k < term.block_order; ++k) mask[base + k] = 1;
      }
    }
    for (std::int32_t s = 1; s < term.subject_count; ++s) {
      std::memcpy(&mask[first + static_cast<std::int64_t>(s) * term.columns_per_subject], &mask[first],
                  static_cast<std::size_t>(term.columns_per_subject));
    }
  }
  return mask;
}

int add_g_inverse_blocks(GroupWork& work) {
  if (!has_random_terms(work)) return 0;
  AbiMatrix* c = work.mme_matrix;
  walk_g_block_columns(work, work.p, [&](const AbiMatrix& b, const CovTermLayout& term, std::int64_t first) {
    const std::int32_t t = term.block_order;
    const auto base = static_cast<std::int32_t>(first);
    if (term.relative_factor) {
      // C' takes the identity there (transform_equations); the block's places are kept.
      for (std::int32_t k = 0; k < t; ++k)
        for (std::int32_t l = k; l < t; ++l) add_matrix_element(c, base + k, base + l, 0.0);
      return;
    }
    if (term.storage == GBlockStorage::diagonal) {
      for (std::int32_t k = 0; k < t; ++k) add_matrix_element(c, base + k, base + k, b.values[k]);
    } else {
      for (std::int32_t k = 0; k < t; ++k)
        for (std::int32_t l = k; l < t; ++l) add_matrix_element(c, base + k, base + l, b.values[packed_lower_index(l, k)]);
    }
  });
  return 0;
}

int update_equations_g_inverse(const FitContext& fit) {
  if (fit.work.q == 0 || !has_random_terms(fit.work)) return 0;
  if (fit.options.lognote) {
    const ParameterBlock* block = fit.work.parameter_block;
    if (block != nullptr && block->running == 1) {
      host_issue_message(kCatalog, msg::kUpdateAtIterationNote, static_cast<std::int64_t>(block->shown_iteration) + 1);
    } else {
      host_issue_message(kCatalog, msg::kUpdateNote);
    }
  }
  AbiMatrix* c = fit.work.mme_matrix;
  AbiMatrix* zz = fit.work.zz_matrix;
  if (c == nullptr || zz == nullptr || c->methods == nullptr || c->values == nullptr || zz->values == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  const std::int32_t p = fit.work.p;
  const bool relative = relative_factor_active(fit.work);
  if (relative) transform_equations(fit.work);
  bool stopped = false;  // the equations cannot take a dense block: the step has ended
  walk_g_block_columns(fit.work, p, [&](AbiMatrix& b, const CovTermLayout& term, std::int64_t first) {
    if (stopped || term.relative_factor) return;
    const auto a = static_cast<std::int32_t>(first);
    if (term.storage == GBlockStorage::diagonal) {
      for (std::int32_t k = 0; k < term.block_order; ++k) stored_diagonal(c, a + k) = stored_diagonal(zz, a - p + k) + b.values[k];
      return;
    }
    if (c->methods->mx_add_block == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
      stopped = true;
      return;
    }
    const std::int32_t code = c->methods->mx_add_block(c, &b, zz, a, a - p, missing_value());
    if (code != 0) end_step_on_matrix_code(code);
  });
  if (stopped) return 0;
  c->state = qor::abi::kMatrixStateRefactor;
  return 0;
}

namespace {

int build_equations(const FitContext& fit, int kind, AbiMatrix* xx) {
  if (fit.work.pq == 0) return 0;
  if (fit.options.lognote) host_issue_message(kCatalog, msg::kAssemblingNote);
  AbiMatrix* c = fit.work.mme_matrix;
  if (c == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  const bool random = has_random_terms(fit.work);
  AbiMatrix* zz = nullptr;
  std::vector<std::uint8_t> mask;
  if (kind == kBuildForFixedParameters && random) {
    mask = active_random_columns(*fit.work.cov_layout, fit.work.covparm_work);
  }
  if (kind != kBuildForFixedParameters && random) {
    zz = fit.work.zz_matrix;
    if (zz == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    set_matrix_order(zz, fit.work.q);
  }
  std::memset(fit.work.rhs, 0, sizeof(double) * static_cast<std::size_t>(fit.work.pq));
  if (fit.work.rhs_rounding != nullptr) {
    std::memset(fit.work.rhs_rounding, 0, sizeof(double) * static_cast<std::size_t>(fit.work.pq));
  }
  fit.work.shift_pending = fit.work.shifted_sums = 0;
  set_matrix_order(c, fit.work.pq);
  c->fixed_columns = fit.work.p;
  // The estimation build fixes C's pattern for the whole fit; a rebuild under the relative form
  // keeps the places that form fills.
  const RelativeBlockMap blocks =
      kind == kBuildForEstimation || relative_factor_active(fit.work) ? relative_block_map(fit.options, fit.work) : RelativeBlockMap{};
  accumulate_records(fit, c, zz, mask, xx, blocks);
  if (zz != nullptr) finish_matrix(zz);
  if (random) {
    if (kind == kBuildForEstimation) {
      zero_g_blocks(fit.work);
    } else if (const int g = form_invert_g_blocks(fit, 0); g != 0) {
      return g;
    }
    add_g_inverse_blocks(fit.work);
  }
  finish_matrix(c);
  if (kind == kBuildForEstimation) {
    keep_relative_data_part(fit.options, fit.work);
  } else if (relative_factor_active(fit.work)) {
    rebase_relative_factor(fit.work);
  }
  return 0;
}

}  // namespace

int build_mixed_model_equations(const FitContext& fit, int kind) {
  if (kind == kBuildRepeated) return build_repeated_equations(fit);
  return build_equations(fit, kind, nullptr);
}

int build_equations_and_crossproducts(const FitContext& fit) {
  AbiMatrix* xx = fit.work.xx_matrix;
  if (fit.work.p == 0 || xx == nullptr) return build_equations(fit, kBuildForEstimation, nullptr);
  return build_equations(fit, kBuildForEstimation, xx);
}

const double* solve_rhs(const GroupWork& work) {
  return work.shifted_sums != 0 && work.shifted_rhs != nullptr ? work.shifted_rhs : work.rhs;
}

double solve_y_rinv_y(const GroupWork& work, const GroupResults& results) {
  return work.shifted_sums != 0 && work.shifted_rhs != nullptr ? work.shifted_y_rinv_y : results.fit_sums.y_rinv_y;
}

bool solve_shifted(const GroupWork& work) {
  return work.shifted_sums != 0 && work.shifted_rhs != nullptr && work.p > 0 && work.shift_columns > 0 &&
         work.shift_coefficients != nullptr;
}

void take_back_response_shift(const GroupWork& work, GroupResults& results) {
  if (results.solution == nullptr || !solve_shifted(work)) return;
  for (std::int32_t j = 0; j < work.shift_columns; ++j) results.solution[j] += work.shift_coefficients[j];
}

std::vector<double> solution_less_shift(const GroupWork& work, const double* solution, std::int32_t order) {
  std::vector<double> b(solution, solution + order);
  if (work.shift_coefficients == nullptr) return b;
  for (std::int32_t j = 0; j < std::min(work.shift_columns, order); ++j) b[j] -= work.shift_coefficients[j];
  return b;
}

std::vector<double> shifted_solution(const GroupWork& work, const GroupResults& results, std::int32_t order) {
  std::vector<double> b(results.solution, results.solution + order);
  if (!solve_shifted(work)) return b;
  for (std::int32_t j = 0; j < std::min(work.shift_columns, order); ++j) b[j] -= work.shift_coefficients[j];
  return b;
}

double response_less_fit(const GroupWork& work, const GroupResults& results, std::int32_t order) {
  const double* rhs = solve_rhs(work);
  const std::int32_t shifted = std::min(work.shift_columns, order);
  if (!solve_shifted(work) || shifted < 1) return solve_y_rinv_y(work, results) - ddot_checked(results.solution, rhs, order);
  // The fixed columns' solutions of the shifted response: b(j) less c(j), then times rhs(j).
  double b_rhs = 0.0;
  for (std::int32_t j = 0; j < shifted; ++j) b_rhs += (results.solution[j] - work.shift_coefficients[j]) * rhs[j];
  b_rhs += ddot_checked(results.solution + shifted, rhs + shifted, order - shifted);
  return solve_y_rinv_y(work, results) - b_rhs;
}
