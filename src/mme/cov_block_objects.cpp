// Writes G and R blocks into the matrix extension's block objects and inverts the G blocks
// there, keeping each object's rank and log-determinant. Runs at every parameter point.
#include "mme/cov_block_objects.h"

#include <cmath>

#include "qor/abi/missing_value.h"

using qor::abi::MatrixObject;

namespace {

// A null object or an object without its method table counts as missing. This test has to come
// before fits, which reads the object's fields without checking the pointer.
bool has_methods(const MatrixObject* b) { return b != nullptr && b->methods != nullptr; }

// The block object must match the term: its kind, order and number of values.
bool fits(const MatrixObject* b, std::int32_t kind, std::int64_t values, std::int32_t order) {
  return b->kind == kind && b->values != nullptr && b->order == order && b->value_count == values;
}

std::int32_t object_kind(GBlockStorage storage) {
  return storage == GBlockStorage::diagonal ? qor::abi::kMatrixDiagonal : qor::abi::kMatrixDense;
}

CovBlockObjectsResult fail(GBlockCode code, std::int32_t matrix_code) { return {code, matrix_code}; }

CovBlockObjectsResult finish_block(MatrixObject* b) {
  // The method table can be present while a single entry in it is null, so the entry is tested on
  // its own before the call.
  if (b->methods->mx_finish == nullptr) return fail(GBlockCode::matrix_failure, qor::abi::kMatrixMissing);
  const std::int32_t c = b->methods->mx_finish(b, missing_value());
  return c == 0 ? CovBlockObjectsResult{} : fail(GBlockCode::matrix_failure, c);
}

// Inverts one formed block object; the status says whether the point stays acceptable.
CovBlockObjectsResult invert_object(const CovTermLayout& term, MatrixObject* b, double tol,
                                    BlockStatus* status) {
  if (term.relative_factor) {
    // The equations take L itself; log|L L'| is part of log|C'|.
    b->rank = term.block_order;
    // Zero keeps the term out of the summed log|G|, so its determinant is not counted a second
    // time.
    b->log_determinant = 0.0;
    *status = BlockStatus::full_rank;
    // No factorization runs on this path, so this scan is what catches a NaN or infinity. One such
    // value marks the whole block indefinite.
    for (std::int64_t k = 0; k < b->value_count; ++k) {
      if (!std::isfinite(b->values[k])) *status = BlockStatus::indefinite;
    }
    return {};
  }
  // For these two kinds the object's values hold the factor L, not G. With order 1 and L = 2, G is
  // 4, so the value becomes 0.25 and the log-determinant log 4.
  if (term.kind == CovKind::un || term.kind == CovKind::chol) {
    const BlockInverse inv = invert_factor_block(b->values, term.block_order, tol);
    // No extension call sets these fields on this path, so they are copied by hand for the caller,
    // which reads them back from the object.
    b->rank = inv.rank;
    b->log_determinant = inv.log_det;
    *status = inv.status;
    return {};
  }
  if (b->methods->mx_invert_block == nullptr) return fail(GBlockCode::matrix_failure, qor::abi::kMatrixMissing);
  // The tolerance is resolved here because the extension receives it directly, whereas
  // invert_factor_block resolves its own.
  const std::int32_t c = b->methods->mx_invert_block(b, 1, resolve_block_tolerance(tol));
  // A singular block is a property of the parameter point. It returns code ok with an indefinite
  // status, so the point can be turned down without ending as a failed extension call.
  if (c == qor::abi::kMatrixSingular) {
    *status = BlockStatus::indefinite;
    return {};
  }
  if (c != 0) return fail(GBlockCode::matrix_failure, c);
  *status = b->rank < term.block_order ? BlockStatus::rank_deficient : BlockStatus::full_rank;
  return {};
}

}  // namespace

CovBlockObjectsResult form_g_block_objects(const CovParameterLayout& layout, const double* params,
                                           MatrixObject* const* blocks) {
  CovBlockObjectsResult r;
  // The block index k counts (term, group) pairs: terms with 2 and 1 groups use blocks 0, 1 and
  // then 2. The blocks array must follow that order.
  walk_term_groups(layout, [&](std::size_t, const CovTermLayout& term, std::int32_t g, std::size_t k) {
    MatrixObject* b = blocks[k];
    if (term.storage == GBlockStorage::none || !has_methods(b)) {
      r = fail(GBlockCode::matrix_failure, qor::abi::kMatrixMissing);
    } else if (!fits(b, object_kind(term.storage), g_block_value_count(term), term.block_order)) {
      r = fail(GBlockCode::matrix_failure, qor::abi::kMatrixWrongKind);
    } else {
      // The state is cleared before the values are overwritten, so mx_finish does not start from
      // what the previous parameter point left.
      b->state = 0;
      // The pointer moves to the first parameter of group g: with first_param 3 and 2 parameters
      // per group, group 1 starts at position 5.
      form_g_block(term, params + term_parameter(term, g, 0), b->values);
      r = finish_block(b);
    }
    // Returning false stops the walk, so r keeps the first failure and later blocks are not
    // formed.
    return r.code == GBlockCode::ok;
  });
  return r;
}

CovBlockObjectsResult form_invert_g_block_objects(const CovParameterLayout& layout,
                                                  const double* params, MatrixObject* const* blocks,
                                                  double tol, bool require_full_rank,
                                                  double inverse_scale, GBlockTotals* totals) {
  *totals = GBlockTotals{};
  // Every block is formed before the first one is inverted, so a failure here returns with the
  // totals still zero.
  CovBlockObjectsResult r = form_g_block_objects(layout, params, blocks);
  if (r.code != GBlockCode::ok) return r;
  // Both callbacks write to the captured r, because the walk itself returns a GBlockCode and would
  // lose the extension's own code.
  const auto invert = [&](const CovTermLayout& term, std::size_t k, BlockInverse* inverse) {
    MatrixObject* b = blocks[k];
    r = invert_object(term, b, tol, &inverse->status);
    inverse->log_det = b->log_determinant;
    inverse->rank = b->rank;
    return r.code == GBlockCode::ok;
  };
  const auto scale = [&](const CovTermLayout&, std::size_t k) {
    // A scale of exactly 1 needs no call, so an object without mx_scale_g is accepted in that
    // case.
    if (inverse_scale == 1.0) return true;
    MatrixObject* b = blocks[k];
    if (b->methods->mx_scale_g == nullptr) {
      r = fail(GBlockCode::matrix_failure, qor::abi::kMatrixMissing);
      return false;
    }
    const std::int32_t c = b->methods->mx_scale_g(b, inverse_scale);
    if (c != 0) r = fail(GBlockCode::matrix_failure, c);
    return c == 0;
  };
  const GBlockCode code = invert_g_blocks_in_turn(layout, require_full_rank, totals, invert, scale);
  // A rejected point involves no failed extension call, so r may still say ok here and a fresh
  // result has to carry the code.
  if (code == GBlockCode::rejected) return fail(GBlockCode::rejected, 0);
  return code == GBlockCode::ok ? CovBlockObjectsResult{} : r;
}

CovBlockObjectsResult form_r_block_objects(const CovParameterLayout& layout, const double* params,
                                           MatrixObject* const* blocks, RBlockScale scale,
                                           double residual_variance) {
  if (!layout.has_repeated) return {};
  const std::int32_t n = layout.repeated.block_order;
  for (std::int32_t g = 0; g < layout.repeated.group_count; ++g) {
    MatrixObject* b = blocks[g];
    if (!has_methods(b)) return fail(GBlockCode::matrix_failure, qor::abi::kMatrixMissing);
    // A dense block stores its lower triangle: order 3 needs 6 values. The product is taken in 64
    // bits so that a large order cannot overflow.
    if (!fits(b, qor::abi::kMatrixDense, static_cast<std::int64_t>(n) * (n + 1) / 2, n))
      return fail(GBlockCode::matrix_failure, qor::abi::kMatrixWrongKind);
    b->state = 0;
    if (!form_r_block(layout, params, g, scale, residual_variance, b->values))
      return fail(GBlockCode::no_block, 0);
    CovBlockObjectsResult r = finish_block(b);
    if (r.code != GBlockCode::ok) return r;
  }
  return {};
}
