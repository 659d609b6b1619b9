// Layout of the covariance parameters of a BY group: per RANDOM term and for the REPEATED
// structure the parameters of one group, their names and positions, the random-column
// numbering, and the residual parameter. Built once per BY group by the set-up from the
// statement records and the level counts; read by the G/R blocks, the screen and the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mme/cov_structure_table.h"

// What the set-up knows of one RANDOM statement before the layout.
struct CovTermRequest {
  std::int32_t cov_type = kCovVc;
  std::int32_t band = 1;                    // kUnlimitedBand for UN and CHOL
  std::vector<std::int32_t> effect_columns;  // column count of each effect, in effect order
  std::vector<std::string> effect_names;     // each effect's name (VC parameter names)
  std::int32_t subject_count = 1;            // 1 without SUBJECT=
  std::int32_t group_count = 1;              // 1 without GROUP=
};

// What the set-up knows of the REPEATED statement.
struct RepeatedRequest {
  std::int32_t cov_type = kCovVc;
  std::int32_t band = 1;
  std::int32_t block_order = 1;  // levels of the repeated effect
  std::string effect_name;       // the repeated effect's name
  std::int32_t subject_count = 1;
  std::int32_t group_count = 1;
};

// One RANDOM term, laid out.
struct CovTermLayout {
  CovKind kind = CovKind::vc;
  std::int32_t cov_type = kCovVc;
  std::int32_t band = 1;          // min(band, t) for UN and CHOL
  std::int32_t block_order = 0;   // t: the sum of the effects' column counts
  std::int32_t effect_count = 0;
  std::int32_t group_count = 1;
  std::int32_t subject_count = 1;
  std::int32_t params_per_group = 0;
  std::int32_t param_count = 0;   // params_per_group x group_count
  std::int32_t first_param = 0;   // position of its first parameter in the parameter vector
  std::int32_t columns_per_subject = 0;  // t x group_count
  std::int64_t column_count = 0;         // t x group_count x subject_count
  std::int64_t first_random_column = 0;  // among the random columns (0 for the first term)
  GBlockStorage storage = GBlockStorage::dense;
  // UN or CHOL held in the equations' relative-factor form (mme/relative_factor.h): its G
  // block objects keep the factor L, which C' takes in place of G-inverse.
  bool relative_factor = false;
  std::vector<std::int32_t> effect_columns;
  std::vector<std::string> names;  // params_per_group names, shared by the groups
};

// The REPEATED structure, laid out.
struct RepeatedLayout {
  CovKind kind = CovKind::vc;
  std::int32_t cov_type = kCovVc;
  std::int32_t band = 1;
  std::int32_t block_order = 1;  // N: levels of the repeated effect
  std::int32_t group_count = 1;
  std::int32_t subject_count = 1;
  std::int32_t params_per_group = 0;
  std::int32_t param_count = 0;
  std::int32_t first_param = 0;
  std::vector<std::string> names;  // "Residual (VC)" alone when VC has no parameter of its own
};

struct CovParameterLayout {
  std::vector<CovTermLayout> terms;
  bool has_repeated = false;
  RepeatedLayout repeated;
  bool noprofile = false;
  std::int32_t total = 0;           // every covariance parameter
  std::int32_t random_count = 0;    // parameters of the RANDOM terms
  std::int32_t repeated_count = 0;  // REPEATED parameters plus the residual variance (if any)
  bool has_residual_parameter = true;  // last parameter is the residual variance
  std::int32_t residual_index = -1;    // the parameter that plays the residual variance
  std::int32_t derivative_count = 0;   // parameters the objective's derivatives cover
  std::int64_t random_columns = 0;     // q
  std::vector<std::string> names;      // one per parameter, in parameter order
};

enum class LayoutStatus {
  ok,
  unknown_type,      // a TYPE= code outside the table
  not_on_repeated,   // a structure that REPEATED does not admit
  unsupported_band,  // TOEP with a band other than 1 and the full order
  bad_count,         // a term without columns, a count below 1, or too many parameters
};

// Lays out the parameters of `terms` (statement order) and of `repeated` (null without a
// REPEATED statement). `fixed_effects_only` is the model kind without RANDOM and REPEATED
// parameters. On success fills `out` and returns ok; otherwise `out` is untouched and
// `failed_term` (when not null) receives the term index (-1 for REPEATED).
LayoutStatus lay_out_cov_parameters(const std::vector<CovTermRequest>& terms,
                                    const RepeatedRequest* repeated, bool noprofile,
                                    bool fixed_effects_only, CovParameterLayout* out,
                                    int* failed_term = nullptr);

// Equation column of design column k of subject s and group g of `term`, p the number of
// fixed-effect columns.
inline std::int64_t random_column(const CovTermLayout& term, std::int64_t p, std::int64_t s,
                                  std::int64_t g, std::int64_t k) {
  return p + term.first_random_column + s * term.columns_per_subject + g * term.block_order + k;
}

// The G block arrays hold one block per group of each term, in (term, group) order.
// Calls visit(term index, term, group, block index) for every group of every term in layout
// order, the block index counting the (term, group) pairs. Stops at the first visit that
// returns false; returns whether every visit went on.
template <typename Visit>
bool walk_term_groups(const CovParameterLayout& layout, Visit&& visit) {
  std::size_t block = 0;
  for (std::size_t i = 0; i < layout.terms.size(); ++i) {
    const CovTermLayout& term = layout.terms[i];
    for (std::int32_t g = 0; g < term.group_count; ++g, ++block)
      if (!visit(i, term, g, block)) return false;
  }
  return true;
}

// Position of parameter k of group g of a term in the parameter vector.
inline std::int32_t term_parameter(const CovTermLayout& term, std::int32_t g, std::int32_t k) {
  return term.first_param + g * term.params_per_group + k;
}
