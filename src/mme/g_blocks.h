// G blocks of the RANDOM terms: the covariance matrix of the t random columns one subject
// has in one group, formed from the term's parameters by its structure, and inverted with
// log|G| and rank(G) summed over terms, groups and subjects. Runs at every parameter point.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mme/cov_block_inverse.h"
#include "mme/cov_parameter_layout.h"

// Number of values the block object of `term` holds: t (diagonal), t(t+1)/2 (dense), 0 (none).
std::int64_t g_block_value_count(const CovTermLayout& term);

// Forms the G block of one group of `term` into `block` (g_block_value_count values) from the
// group's params_per_group `values`. UN and CHOL blocks hold the factor L of G = L L' as it
// stands. Returns false, writing nothing, when the term has no block.
bool form_g_block(const CovTermLayout& term, const double* values, double* block);

// Inverts a formed block in place by the term's storage: UN and CHOL through their factor.
BlockInverse invert_g_block(const CovTermLayout& term, double* block, double tol);

enum class GBlockCode : std::uint8_t {
  ok,
  rejected,  // a block is indefinite, or below full rank where full rank was asked for
  no_block,  // a term without a block object (TOEP with an unsupported band)
  matrix_failure,  // a block object's method failed (block objects only)
};

struct GBlockTotals {
  double log_det = 0.0;               // log|G| over every term, group and subject
  std::int64_t rank = 0;              // rank(G) likewise
  std::vector<double> term_log_det;   // per term: its blocks' sums times its subjects
  std::vector<std::int64_t> term_rank;
  std::int32_t failed_term = -1;      // where a rejected or missing block was met
  std::int32_t failed_group = -1;
  BlockStatus failed_status = BlockStatus::full_rank;
};

// The inversion of every formed block, in (term, group) order with b counting the pairs:
// invert(term, b, &inverse) inverts block b, then each kept block's log-determinant and rank
// are summed into `totals` (a term's sums times its subjects) and scale(term, b) scales its
// inverse. An indefinite block, or one below full rank when `require_full_rank`, is named in
// the totals and gives rejected. A callback returning false stops the walk with
// matrix_failure; the callback keeps its own error. The raw blocks and the block objects
// are inverted through it.
template <typename Invert, typename Scale>
GBlockCode invert_g_blocks_in_turn(const CovParameterLayout& layout, bool require_full_rank,
                                   GBlockTotals* totals, Invert&& invert, Scale&& scale) {
  assert(totals != nullptr);
  std::size_t b = 0;
  for (std::size_t i = 0; i < layout.terms.size(); ++i) {
    const CovTermLayout& term = layout.terms[i];
    double log_det = 0.0;
    std::int64_t rank = 0;
    for (std::int32_t g = 0; g < term.group_count; ++g, ++b) {
      BlockInverse inverse;
      if (!invert(term, b, &inverse)) return GBlockCode::matrix_failure;
      if (inverse.status == BlockStatus::indefinite ||
          (require_full_rank && inverse.status == BlockStatus::rank_deficient)) {
        totals->failed_term = static_cast<std::int32_t>(i);
        totals->failed_group = g;
        totals->failed_status = inverse.status;
        return GBlockCode::rejected;
      }
      log_det += inverse.log_det;
      rank += inverse.rank;
      if (!scale(term, b)) return GBlockCode::matrix_failure;
    }
    totals->term_log_det.push_back(log_det * term.subject_count);
    totals->term_rank.push_back(rank * term.subject_count);
    totals->log_det += log_det * term.subject_count;
    totals->rank += rank * term.subject_count;
  }
  return GBlockCode::ok;
}

// Whether every G block that `params` (the whole parameter vector, in any positive scale) form
// is positive definite on its own scale: false at the first one whose Cholesky factor has a
// pivot at or below `share` of its diagonal element (on the block's correlation scale, so in
// any units of its columns) or that is indefinite, whatever its structure (a VC variance at 0,
// a UN block with a zero diagonal in its factor, a correlation of 1). Terms without a block are
// not judged.
bool g_blocks_positive_definite(const CovParameterLayout& layout, const double* params, double share);

// Forms every group's block of every term from `params` (the whole parameter vector) into
// blocks[b], b counting (term, group) pairs in layout order, without inverting them.
GBlockCode form_g_blocks(const CovParameterLayout& layout, const double* params,
                         double* const* blocks, GBlockTotals* totals);

// Forms and inverts every block. Evaluating a parameter point (`require_full_rank`) rejects the
// point at the first block below full rank; assembling uses such a block with its reduced rank.
// An indefinite block is always rejected. With `inverse_scale` other than 1 each inverse is
// multiplied by it (the residual variance when it scales G-inverse). The totals are complete
// only for ok.
GBlockCode form_invert_g_blocks(const CovParameterLayout& layout, const double* params,
                                double* const* blocks, double tol, bool require_full_rank,
                                double inverse_scale, GBlockTotals* totals);
