// Forms the G block of each RANDOM structure from its parameters (VC, CS, UN, AR(1), TOEP,
// CSH, CHOL, UC, UCH) and inverts the blocks of a parameter point, summing log-determinants
// and ranks. Group g of a term reads its own params_per_group values.
#include "mme/g_blocks.h"

#include <cassert>
#include <cmath>

#include "mme/ar1_block.h"
#include "numeric/packed_index.h"

namespace {


void form_toeplitz(const double* lag_values, std::int32_t t, double* block) {
  for (std::int32_t i = 0; i < t; ++i)
    for (std::int32_t k = 0; k <= i; ++k) block[packed_lower_index(i, k)] = lag_values[i - k];
}

// Variances v[0 .. t-1] on the diagonal, sqrt(v_i v_k) r off it (CSH, UCH).
void form_heterogeneous(const double* v, std::int32_t t, double* block) {
  for (std::int32_t i = 0; i < t; ++i) {
    block[packed_lower_index(i, i)] = v[i];
    for (std::int32_t k = 0; k < i; ++k) block[packed_lower_index(i, k)] = std::sqrt(v[i] * v[k]) * v[t];
  }
}

// The factor L of UN and CHOL, band-limited rows taking the next value inside the band.
void form_factor(const double* v, std::int32_t t, std::int32_t band, double* block) {
  std::int64_t next = 0;
  for (std::int32_t i = 0; i < t; ++i)
    for (std::int32_t k = 0; k <= i; ++k) block[packed_lower_index(i, k)] = i - k < band ? v[next++] : 0.0;
}

}  // namespace

std::int64_t g_block_value_count(const CovTermLayout& term) {
  const std::int64_t t = term.block_order;
  switch (term.storage) {
    case GBlockStorage::diagonal: return t;
    case GBlockStorage::dense: return t * (t + 1) / 2;
    case GBlockStorage::none: return 0;
  }
  return 0;
}

bool form_g_block(const CovTermLayout& term, const double* v, double* block) {
  const std::int32_t t = term.block_order;
  if (term.storage == GBlockStorage::none) return false;
  switch (term.kind) {
    case CovKind::vc: {
      std::int32_t column = 0;
      for (std::int32_t e = 0; e < term.effect_count; ++e)
        for (std::int32_t c = 0; c < term.effect_columns[e]; ++c) block[column++] = v[e];
      assert(column == t);
      return true;
    }
    case CovKind::cs:
      for (std::int32_t i = 0; i < t; ++i) {
        for (std::int32_t k = 0; k < i; ++k) block[packed_lower_index(i, k)] = v[1];
        block[packed_lower_index(i, i)] = v[0] + v[1];
      }
      return true;
    case CovKind::un:
    case CovKind::chol:
      form_factor(v, t, term.band, block);
      return true;
    case CovKind::ar1:
      form_ar1_block(v[0], v[1], t, block);
      return true;
    case CovKind::toep:
      if (term.storage == GBlockStorage::diagonal) {
        for (std::int32_t i = 0; i < t; ++i) block[i] = v[0];
      } else {
        form_toeplitz(v, t, block);
      }
      return true;
    case CovKind::csh:
    case CovKind::uch:
      form_heterogeneous(v, t, block);
      return true;
    case CovKind::uc:
      for (std::int32_t i = 0; i < t; ++i) {
        for (std::int32_t k = 0; k < i; ++k) block[packed_lower_index(i, k)] = v[0] * v[1];
        block[packed_lower_index(i, i)] = v[0];
      }
      return true;
    case CovKind::count:
      break;
  }
  return false;
}

BlockInverse invert_g_block(const CovTermLayout& term, double* block, double tol) {
  if (term.kind == CovKind::un || term.kind == CovKind::chol)
    return invert_factor_block(block, term.block_order, tol);
  if (term.storage == GBlockStorage::diagonal)
    return invert_diagonal_block(block, term.block_order, tol);
  return invert_dense_block(block, term.block_order, tol);
}

namespace {

// Whether a formed block is positive definite on its own scale: each pivot of its Cholesky
// factor above `share` times its own diagonal element, that is on the block's correlation
// scale, whatever the units of its columns. UN and CHOL blocks hold their factor L: G = L L' is
// formed first.
bool definite_on_own_scale(const CovTermLayout& term, const double* block, double share) {
  const std::int32_t t = term.block_order;
  // A diagonal block's pivots are its elements: each above zero, at any order (a VC term's
  // block spans all its levels, too many to form as a square).
  if (term.storage == GBlockStorage::diagonal) {
    for (std::int32_t i = 0; i < t; ++i) {
      if (!std::isfinite(block[i]) || !(block[i] > 0.0)) return false;
    }
    return true;
  }
  std::vector<double> g(static_cast<std::size_t>(t) * (t + 1) / 2, 0.0);  // lower triangle by rows
  for (std::int32_t i = 0; i < t; ++i) {
    for (std::int32_t k = 0; k <= i; ++k) {
      double v = 0.0;
      if (term.kind == CovKind::un || term.kind == CovKind::chol) {
        for (std::int32_t j = 0; j <= k; ++j) v += block[packed_lower_index(i, j)] * block[packed_lower_index(k, j)];
      } else {
        v = block[packed_lower_index(i, k)];
      }
      if (!std::isfinite(v)) return false;
      g[packed_lower_index(i, k)] = v;
    }
  }
  for (std::int32_t k = 0; k < t; ++k) {
    const double diagonal = g[packed_lower_index(k, k)];
    double pivot = diagonal;
    for (std::int32_t j = 0; j < k; ++j) pivot -= g[packed_lower_index(k, j)] * g[packed_lower_index(k, j)];
    if (!(diagonal > 0.0) || !(pivot > share * diagonal)) return false;
    const double root = std::sqrt(pivot);
    g[packed_lower_index(k, k)] = root;
    for (std::int32_t i = k + 1; i < t; ++i) {
      double v = g[packed_lower_index(i, k)];
      for (std::int32_t j = 0; j < k; ++j) v -= g[packed_lower_index(i, j)] * g[packed_lower_index(k, j)];
      g[packed_lower_index(i, k)] = v / root;
    }
  }
  return true;
}

}  // namespace

bool g_blocks_positive_definite(const CovParameterLayout& layout, const double* params, double share) {
  std::vector<double> block;
  for (const CovTermLayout& term : layout.terms) {
    block.assign(static_cast<std::size_t>(g_block_value_count(term)), 0.0);
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      if (!form_g_block(term, params + term_parameter(term, g, 0), block.data())) break;
      if (!definite_on_own_scale(term, block.data(), share)) return false;
    }
  }
  return true;
}

GBlockCode form_g_blocks(const CovParameterLayout& layout, const double* params,
                         double* const* blocks, GBlockTotals* totals) {
  const bool formed = walk_term_groups(layout, [&](std::size_t i, const CovTermLayout& term, std::int32_t g, std::size_t b) {
    if (form_g_block(term, params + term_parameter(term, g, 0), blocks[b])) return true;
    totals->failed_term = static_cast<std::int32_t>(i);
    totals->failed_group = g;
    return false;
  });
  return formed ? GBlockCode::ok : GBlockCode::no_block;
}

GBlockCode form_invert_g_blocks(const CovParameterLayout& layout, const double* params,
                                double* const* blocks, double tol, bool require_full_rank,
                                double inverse_scale, GBlockTotals* totals) {
  *totals = GBlockTotals{};
  GBlockCode code = form_g_blocks(layout, params, blocks, totals);
  if (code != GBlockCode::ok) return code;
  const auto invert = [&](const CovTermLayout& term, std::size_t b, BlockInverse* inverse) {
    *inverse = invert_g_block(term, blocks[b], tol);
    return true;
  };
  const auto scale = [&](const CovTermLayout& term, std::size_t b) {
    if (inverse_scale != 1.0) {
      const std::int64_t count = g_block_value_count(term);
      for (std::int64_t k = 0; k < count; ++k) blocks[b][k] *= inverse_scale;
    }
    return true;
  };
  return invert_g_blocks_in_turn(layout, require_full_rank, totals, invert, scale);
}
