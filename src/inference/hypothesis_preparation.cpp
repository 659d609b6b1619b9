// Preparation of the equations and hypotheses of one BY group, before any covariance parameter
// is estimated: X'X is accumulated (in the same read of the records as the mixed-model
// equations, when there are some) and factored; after the fit driver has built the LS-means
// rows from it, it gives the rank of X and the estimability of the statements' rows, and is
// released; the mixed-model equations are assembled and solved once; the DF of the residual
// bound and of each effect set.
#include "inference/hypothesis_preparation.h"

#include <cstdint>
#include <vector>

#include "design/component_values.h"
#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/containment_memo.h"
#include "inference/estimability.h"
#include "inference/inference_work.h"
#include "inference/lsmeans_preparation.h"
#include "inference/statement_work.h"
#include "mme/cov_parameter_layout.h"
#include "mme/equation_records.h"
#include "mme/mixed_model_equations.h"
#include "mme/response_shift.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"

namespace {
constexpr int kSingularCrossProducts = 103;

using AbiMatrix = qor::abi::MatrixObject;

// Factors X'X; its rank becomes the rank of X. False, reported, when X'X is singular. The
// aliased columns are those of the shift's least-squares fit when it has one.
bool factor_crossproducts(const GroupWork& work, AbiMatrix* xx) {
  follow_shift_aliasing(work, xx);
  const std::int32_t code = xx->methods == nullptr || xx->methods->mx_factor == nullptr
                                ? qor::abi::kMatrixMissing
                                : xx->methods->mx_factor(xx, 0);
  if (code == kSingularCrossProducts) {
    host_issue_message(kCatalog, kMatrixMessageBase + code);
    return false;
  }
  if (code != 0) end_step_on_matrix_code(code);
  return true;
}

// The aliased fixed columns are those whose pivots the factorization of X'X dropped, the same
// decision that gives the rank of X. Every later factorization of C drops exactly these and
// keeps the others, whatever rounding leaves of their pivots in C.
void fix_aliased_columns(const GroupWork& work, AbiMatrix* xx) {
  AbiMatrix* c = work.mme_matrix;
  if (c == nullptr || work.p <= 0) return;
  if (xx->methods == nullptr || xx->methods->mx_dropped_pivots == nullptr || c->methods == nullptr ||
      c->methods->mx_fix_pivots == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  std::vector<std::uint8_t> dropped(static_cast<std::size_t>(work.p));
  if (const std::int32_t code = xx->methods->mx_dropped_pivots(xx, dropped.data()); code != 0) {
    end_step_on_matrix_code(code);
  }
  if (const std::int32_t code = c->methods->mx_fix_pivots(c, dropped.data(), work.p); code != 0) {
    end_step_on_matrix_code(code);
  }
}

// Empties X'X and accumulates it again without weights (the ANOM weights used the weighted
// one; the rank and the estimability work use the unweighted one). False when singular.
bool redo_unweighted(const StepOptions& options, GroupWork& work, AbiMatrix* xx) {
  if (xx->methods == nullptr || xx->methods->mx_set_order == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  for (const std::int32_t order : {0, work.p}) {
    if (const std::int32_t code = xx->methods->mx_set_order(xx, order, order); code != 0) {
      end_step_on_matrix_code(code);
    }
  }
  accumulate_fixed_crossproducts(options, work);
  return factor_crossproducts(work, xx);
}

bool any_statement(const StepOptions& options) {
  return options.lsmeans != nullptr || options.estimates != nullptr || options.contrasts != nullptr;
}

void release_object(GroupWork& work, AbiMatrix*& m) {
  auto* ctx = work.matrix_context;
  if (ctx != nullptr && ctx->factory != nullptr && ctx->factory->mx_release != nullptr) {
    ctx->factory->mx_release(ctx, &m);
  }
  m = nullptr;
}

// True when C is X'X itself: no RANDOM term, no weight and no REPEATED structure, its rows
// summed from the same records in the same read. X'X then is not summed a second time: C
// stands for it until its work is done (lend_equations_as_crossproducts).
bool equations_are_crossproducts(const FitContext& fit) {
  const GroupWork& work = fit.work;
  return work.mme_matrix != nullptr && work.p > 0 && work.pq == work.p && work.q == 0 &&
         !fit.options.weight_given && fit.options.repeated_statement == nullptr;
}

// C takes X'X's place, factored as X'X is (its pivots judged by rounding, none taken as fixed),
// so that the rank, the aliased columns and every row read from it are those of X'X.
void lend_equations_as_crossproducts(GroupWork& work) {
  release_object(work, work.xx_matrix);
  work.xx_matrix = work.mme_matrix;
  work.mme_matrix->fixed_columns = -1;
}

// C back as the equations, its first p columns fixed, after its work as X'X.
void take_back_equations(GroupWork& work) {
  if (work.xx_matrix == nullptr || work.xx_matrix != work.mme_matrix) return;
  work.mme_matrix->fixed_columns = work.p;
  work.xx_matrix = nullptr;
}

void release_crossproducts(GroupWork& work) {
  if (work.xx_matrix != nullptr && work.xx_matrix == work.mme_matrix) {
    take_back_equations(work);
    return;
  }
  release_object(work, work.xx_matrix);
}

// With constructed effects the containment memo (and the level maps of MULTIMEMBER and
// COLLECTION pieces) exist in every BY group, so that effect relations never depend on which
// statements asked for the estimability basis, which makes the memo itself.
void prepare_containment(const StepOptions& options, const GroupWork& work, AbiMatrix* xx) {
  DesignDescription* fixed = work.designs.fixed;
  if (!options.has_constructed_effects || fixed == nullptr || work.p <= 0) return;
  if (options.test_statement_count > 0) return;
  const std::int64_t p = work.p;
  std::vector<double> packed(static_cast<std::size_t>(p * (p + 1) / 2));
  const std::int32_t code = xx->methods != nullptr && xx->methods->mx_dense_rows != nullptr
                                ? xx->methods->mx_dense_rows(xx, packed.data(), 0)
                                : qor::abi::kMatrixMissing;
  if (code != 0) {
    end_step_on_matrix_code(code);
  }
  free_containment_memo(fixed);
  if (alloc_containment_memo(fixed, packed.data(), static_cast<int>(p), work.group_pool) != 0) {
    end_step(kOutOfMemory);
  }
}

// True when what the first solve leaves is read before C is solved again. A REML fit over
// RANDOM terms without PARMS values starts from EM passes, the first of which factors and solves
// C with its own G-inverse; nothing reads this solve before, so it is made only for the rank the
// Ranks table shows. Every other road reads it (the fixed-effects fit, the residual mean square
// that starts a REPEATED-only fit) or may finish without another solve (held parameters under
// PARMS or EM-REML).
bool first_solve_read(const StepOptions& options, const GroupWork& work) {
  const CovParameterLayout* layout = work.cov_layout;
  if (work.model_kind == ModelKind::kFixedOnly || layout == nullptr || layout->terms.empty()) return true;
  const ParmsStatement* parms = options.parms;
  const bool parms_given = parms != nullptr && (parms->value_count > 0 || parms->data_set != nullptr);
  return options.ranks || options.method != FitMethod::kReml || parms_given;
}

// Assembles the equations at the starting parameters; with `crossproducts`, X'X is summed in
// the same read of the records.
void build_first_equations(const FitContext& fit, bool crossproducts) {
  const double started = fit.options.performance != nullptr ? host_time_seconds() : 0.0;
  if (crossproducts) {
    build_equations_and_crossproducts(fit);
  } else {
    build_mixed_model_equations(fit, kBuildForEstimation);
  }
  if (fit.options.performance != nullptr) fit.work.phase_times.hypotheses += host_time_seconds() - started;
}

// Solves the first equations once when that solve is read (first_solve_read).
void solve_first_equations(const StepOptions& options, GroupWork& work, GroupResults& results) {
  if (!first_solve_read(options, work)) return;
  AbiMatrix* c = work.mme_matrix;
  if (c->methods == nullptr || c->methods->mx_solve == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  if (const std::int32_t code = c->methods->mx_solve(c, solve_rhs(work), results.solution, 1); code != 0) {
    end_step_on_matrix_code(code);
  }
  take_back_response_shift(work, results);
  // The diagonal of C-inverse serves the fixed-effects fit. A fit of covariance parameters
  // writes it at each of its own points, so its selected inverse is not made here.
  const bool covariance_fit_follows = work.model_kind != ModelKind::kFixedOnly && work.cov_layout != nullptr;
  if (!covariance_fit_follows) {
    if (c->methods->mx_inverse_diagonal == nullptr) {
      end_step_on_matrix_code(qor::abi::kMatrixMissing);
    }
    if (const std::int32_t code = c->methods->mx_inverse_diagonal(c, results.c_inverse_diagonal); code != 0) {
      end_step_on_matrix_code(code);
    }
  }
  results.rank_c = c->rank;
  work.first_rank_c = c->rank;
  results.fit_sums.logdet_c = c->log_determinant;
}

// The residual DF bound and each fixed effect's DF (its DDF= value when given).
void set_effect_df(const StepOptions& options, const GroupWork& work, const GroupResults& results) {
  InferenceWork* inference = work.inference_work;
  if (inference == nullptr) return;
  const bool none = options.ddfm == Ddfm::kNone;
  const double bound = none ? missing_value() : static_cast<double>(results.obs_used - results.rank_x);
  set_ddf_bound(inference, bound);
  const int effects = work.designs.fixed != nullptr ? work.designs.fixed->effect_count : 0;
  if (inference->effect_df == nullptr) return;
  for (int i = 0; i < effects; ++i) {
    const double given = inference->ddf_values != nullptr ? inference->ddf_values[i] : missing_value();
    inference->effect_df[i] = !is_missing(given) ? given : none ? special_missing_value('I') : bound;
  }
}

}  // namespace

CrossproductStage factor_fixed_crossproducts(const FitContext& fit) {
  CrossproductStage stage;
  if (fit.work.pq == 0 || fit.options.blup) return stage;
  stage.active = true;
  if (fit.options.lognote) host_issue_message(kCatalog, msg::kPreparingHypothesesNote);

  fit.work.estimability_basis = nullptr;
  fit.work.statement_work = nullptr;
  if (any_statement(fit.options)) alloc_statement_work(fit.options, fit.work);
  AbiMatrix* xx = fit.work.xx_matrix;
  if (xx == nullptr) return stage;
  const LsmeansSet* lsmeans = fit.options.lsmeans;
  stage.weighted_anom = fit.options.weight_given && lsmeans != nullptr && lsmeans->any_anom;
  if (stage.weighted_anom) {
    accumulate_weighted_fixed_crossproducts(fit.options, fit.work);
  } else if (fit.work.mme_matrix != nullptr && fit.work.p > 0) {
    // C is assembled now, X'X in the same read of the records (or C itself stands for it); the
    // work below leaves C's values as they are.
    const bool same = equations_are_crossproducts(fit);
    build_first_equations(fit, !same);
    if (same) {
      lend_equations_as_crossproducts(fit.work);
      xx = fit.work.xx_matrix;
    }
    stage.equations_built = true;
  } else {
    accumulate_fixed_crossproducts(fit.options, fit.work);
  }
  if (fit.work.p <= 0) return stage;
  if (!factor_crossproducts(fit.work, xx)) {
    take_back_equations(fit.work);
    stage.singular = true;
    return stage;
  }
  stage.factored = true;
  // The LS-means rows and the effect relations read the member levels of the MULTIMEMBER
  // and COLLECTION columns.
  DesignDescription* fixed = fit.work.designs.fixed;
  if (fit.options.fixed_constructed_effects && fixed != nullptr) build_component_column_maps(fit.work.group_pool, fixed);
  return stage;
}

int finish_equations_and_hypotheses(const FitContext& fit, StepStatus& status, const CrossproductStage& stage) {
  if (!stage.active) return 0;
  bool built = stage.equations_built;
  if (AbiMatrix* xx = fit.work.xx_matrix; xx != nullptr) {
    const LsmeansSet* lsmeans = fit.options.lsmeans;
    if (stage.weighted_anom && fit.work.p > 0 && !redo_unweighted(fit.options, fit.work, xx)) return 1;
    fit.results.rank_x = fit.work.p > 0 ? xx->rank : 0;
    prepare_containment(fit.options, fit.work, xx);
    const bool slices_need_basis = fit.options.has_constructed_effects && lsmeans != nullptr && lsmeans->any_slice;
    if (fit.options.test_statement_count > 0 || slices_need_basis) build_estimability_basis(fit.options, fit.work);
    if (fit.work.p > 0) check_estimability(fit.options, fit.work, status, xx);
    // Last: where C stands for X'X, fixing its pivots ends X'X's factor.
    if (fit.work.p > 0) fix_aliased_columns(fit.work, xx);
    release_crossproducts(fit.work);
  }
  if (fit.work.mme_matrix != nullptr) {
    if (!built) build_first_equations(fit, false);
    solve_first_equations(fit.options, fit.work, fit.results);
  }
  set_effect_df(fit.options, fit.work, fit.results);
  return 0;
}
