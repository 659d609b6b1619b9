// LS-means coefficients: one L row per level of an effect, which averages the fixed design
// over the other effects in a balanced way (the intercept 1, the effect's own level 1, the
// effects containing it averaged over their levels within that level, unrelated CLASS effects
// averaged over their levels, covariates at their means, constructed effects at the means of
// their columns).
#pragma once

#include <cstdint>
#include <vector>

struct DesignDescription;
struct ModelEffect;

// Rows of effect k (one per column of the effect, the design's columns each) into `out`
// (overwritten). `averages`: per effect, the mean over the used observations of the sum of
// its columns. noint: the design has no Intercept column. Returns the number of rows.
std::int32_t build_balanced_lsmeans_rows(const DesignDescription& design, std::int32_t k, bool noint,
                                         const double* averages, std::vector<double>* out);

// The LS-means rows of effect k, after checking that the model and the effect allow them.
// False, `out` empty, after reporting constructed effects combined in a way LS-means cannot
// handle, an effect that cannot have LS-means, or a LAG effect whose PERIOD variable has a
// single level.
bool lsmeans_coefficients(const DesignDescription& design, std::int32_t k, bool noint, const double* averages,
                          std::vector<double>* out);

// End (exclusive) of the run of effect columns that starts at column `start` of the effect:
// columns are averaged run by run, a run holding the columns that share the levels of the
// effect's nested variables.
std::int32_t find_lsmeans_column_run_end(const DesignDescription& design, const ModelEffect& effect,
                                         std::int32_t start);

// 1 when column c1 of e1 and column c2 of e2 agree on their shared classification levels.
int match_lsmeans_columns(const ModelEffect& e1, std::int32_t c1, const ModelEffect& e2, std::int32_t c2);
