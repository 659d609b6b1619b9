// The G blocks of the BY group at the current covariance parameters, formed and inverted in
// their block objects, and the per-term summary the trial-point screen of the objective
// callbacks reads.
#pragma once

#include <cstdint>

struct FitContext;
struct GroupWork;


// What the structure screen of the callbacks needs of one RANDOM term: its covariance type
// (CovType codes: 1 VC, 2 CS, 3 UN, 27 CHOL, ...), block order t, groups, effects, the
// parameters of one group and the position of its first parameter in the parameter vector.
struct CovarianceTermLayout {
  std::int32_t cov_type;
  std::int32_t block_order;
  std::int32_t group_count;
  std::int32_t effect_count;
  std::int32_t params_per_group;
  std::int32_t first_param;
};

// Result of the G-block forming (and of the equation builds that call it) when the point must
// be rejected.
inline constexpr int kRejectedPoint = 1;

// Forms and inverts the G blocks at the current parameters (log|G| and rank(G) into the
// state). 0; kRejectedPoint when the point must be rejected: an indefinite block, or with
// flag 1 a block below full rank.
int form_invert_g_blocks(const FitContext& fit, int flag);

// The RANDOM terms of the current BY group; returns their count and sets *terms.
int random_term_layouts(const GroupWork& work, const CovarianceTermLayout** terms);
