// G blocks of the RANDOM terms: the covariance matrix of the t random columns one subject
// has in one group, formed from the term's parameters by its structure, and inverted with
// log|G| and rank(G) summed over terms, groups and subjects. Runs at every parameter point.
#pragma once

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
