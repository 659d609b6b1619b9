// The LS-means rows of every LSMEANS effect, built while the fit is prepared and X'X is
// factored: each effect named is found in the fixed design, refused with a message when it
// cannot have LS-means, and given its rows and, for DIFF=ANOM, the weight l (X'X)- l' of
// each row.
#include "inference/lsmeans_preparation.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "design/design_builder.h"
#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/coefficient_rows.h"
#include "inference/effect_relations.h"
#include "inference/lsmeans_coefficients.h"
#include "inference/statement_work.h"
#include "mme/equation_records.h"
#include "design/parsed_effect.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"
#include "state/step_options.h"
#include "state/group_work.h"
#include "state/step_status.h"
#include "host/message_names.h"

namespace {
// Walks the LSMEANS statements and their effects, looks each effect up in the fixed design, builds
// its rows in a temporary vector and copies them into the group's pool, where they outlive the
// call. The ANOM weights are solved from the copied rows, so the copy comes first. Statement i and
// effect j index the parsed statements and the statement work alike, so that work must have been
// allocated from the same options beforehand. A refused effect gets no rows and the loop goes on
// with the next one.
constexpr double kLargestBlock = 2147483647.0;

// The name of an effect as it goes by in messages.
const char* message_name(const ModelEffect& effect) { return effect_message_name(&effect); }

// l (X'X)- l' of each row, by solving X'X z = l'. False when a coefficient is not a number.
bool compute_anom_weights(HostAllocator* pool, qor::abi::MatrixObject* xx, LsmeansEffectWork& work, std::int64_t p) {
  // The coefficients are scanned before anything is allocated, so a NaN leaves anom_weights unset
  // and does not reach the solver.
  const std::int64_t count = static_cast<std::int64_t>(work.rows.rows) * p;
  for (std::int64_t i = 0; i < count; ++i)
    if (std::isnan(work.rows.coefficients[i])) return false;
  work.anom_weights = static_cast<double*>(alloc_pool_zeroed(pool, work.rows.rows * sizeof(double)));
  if (work.anom_weights == nullptr) return false;
  if (xx->methods == nullptr || xx->methods->mx_solve == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  std::vector<double> z(static_cast<std::size_t>(p));
  for (std::int32_t l = 0; l < work.rows.rows; ++l) {
    const double* row = work.rows.coefficients + l * p;
    if (const std::int32_t code = xx->methods->mx_solve(xx, row, z.data(), 1); code != 0) {
      end_step_on_matrix_code(code);
    }
    // As z solves X'X z = l', the dot product of l and z is the wanted quadratic form without
    // forming an inverse. For X'X = diag(2, 4) and l = (1, 1), z is (0.5, 0.25) and the weight
    // 0.75.
    double w = 0.0;
    for (std::int64_t k = 0; k < p; ++k) w += row[k] * z[k];
    work.anom_weights[l] = w;
  }
  return true;
}

void prepare_effect(const StepOptions& options, GroupWork& work, StepStatus& status, const LsmeansStatement& statement,
                    const LsmeansStatementWork& statement_work, std::int32_t j, qor::abi::MatrixObject* xx) {
  const DesignDescription& d = *work.designs.fixed;
  LsmeansEffectWork& effect_work = statement_work.effects[j];
  std::int32_t first = -1, run = 0;
  find_effect(statement.effects[j], &d, nullptr, &first, &run);
  // Stored before the checks, so a refused effect still carries its design index; a negative index
  // means no match, and the effect is passed over without a message here.
  effect_work.design_index = first;
  if (first < 0) return;
  const ModelEffect& effect = d.effects[first];
  const char* name = message_name(effect);
  const int length = static_cast<int>(std::strlen(name));
  // Effects with pieces are judged by check_lsmeans_effect, whose nonzero code becomes the raised
  // status. The others need class variables only and at least one column.
  if (effect.piece_count > 0) {
    if (const int r = check_lsmeans_effect(&d, first); r != 0) {
      raise_step_status(status, r);
      host_issue_message(kCatalog, msg::kLsmeansConstructedRefused, length, name, "LSMEANS");
      return;
    }
  } else if (effect.continuous_count > 0 || effect.class_count == 0 || effect.column_count <= 0) {
    raise_step_status(status, kStatusWarning);
    host_issue_message(kLsmeansCatalog, msg::kLsmeansNotClassEffect, length, name, "LSMEANS", "LSMEANS");
    return;
  }
  const std::int64_t p = d.column_total;
  // The size in bytes is formed in double, so it cannot overflow an integer before the test. With
  // p = 100000, 2684 levels need 2147200000 bytes and pass, while 2685 need 2148000000 and end the
  // step.
  if (8.0 * static_cast<double>(p) * effect.column_count > kLargestBlock) {
    end_step(kOutOfMemory);
  }
  std::vector<double> rows;
  if (!lsmeans_coefficients(d, first, options.noint != 0, work.lsmeans_averages, &rows)) {
    raise_step_status(status, kStatusWarning);
    return;
  }
  const std::int32_t n = effect.column_count;
  auto* values = static_cast<double*>(alloc_pool_zeroed(work.group_pool, static_cast<std::int64_t>(rows.size()) * sizeof(double)));
  if (values == nullptr) return;
  std::memcpy(values, rows.data(), rows.size() * sizeof(double));
  // Must be set before the weights are computed, because compute_anom_weights reads the row count
  // and coefficients from here.
  effect_work.rows = LMatrix{work.designs.fixed, n, values};
  if (statement_work.anom && xx != nullptr) compute_anom_weights(work.group_pool, xx, effect_work, p);
}

}  // namespace

void prepare_lsmeans_rows(const StepOptions& options, GroupWork& work, StepStatus& status, qor::abi::MatrixObject* xx) {
  const LsmeansSet* set = options.lsmeans;
  const StatementWork* statements = work.statement_work;
  // alloc_statement_work creates the lsmeans array only when options.summary exists, so this test
  // also covers the summary read in the loop.
  if (set == nullptr || statements == nullptr || statements->lsmeans == nullptr || work.designs.fixed == nullptr) return;
  for (std::int32_t i = 0; i < options.summary->lsmeans_statements; ++i) {
    const LsmeansStatement& statement = set->entries[i];
    for (std::int32_t j = 0; j < statement.effect_count; ++j)
      prepare_effect(options, work, status, statement, statements->lsmeans[i], j, xx);
  }
}
