// Lower and upper bounds of every covariance parameter of a BY group, from the structures,
// NOBOUND, NOPROFILE and the PARMS LOWERB= and UPPERB= lists. Runs once per BY group
// before the starting values; the grid search, the optimizer and the finish read the bounds.
#pragma once

#include <cstdint>
#include <span>

#include "mme/cov_parameter_layout.h"

struct BoundSettings {
  double singres = 1.110223024625157e-12;  // SINGRES (a missing value means this default)
  bool nobound = false;                    // NOBOUND: RANDOM parameters unbounded
  double response_variance = 1.0;          // the scale of the REPEATED variance floors
  bool relative_factor = false;            // RANDOM UN and CHOL factors held in the equations'
                                           // relative form: their diagonals are free
  std::span<const double> units;  // per parameter, the factor that makes it a pure number (empty: 1);
                                  // the RANDOM floors are taken relative to it
  std::span<double> lowerb;  // LOWERB= by parameter position (may hold missing values)
  std::span<double> upperb;  // UPPERB= likewise
  // Per parameter, written when not empty: the partner of its link (-1 none) and the link's
  // weight (0 none). See cs_link_weight.
  std::span<std::int32_t> link_partners;
  std::span<double> link_weights;
};

// Lower bound of a common correlation over t columns (CSH, UCH, UC): where the block's
// smallest eigenvalue, 1 + (t - 1) r of the correlations, is (t - 1) 1e-6.
double common_correlation_floor(std::int32_t t);

// The weight a of the link of a CS covariance to the variance of its block of t >= 2 columns:
// the block is positive definite while CS > -Variance / t, and the optimizer keeps
// CS + a Variance >= 0, a a little below 1 / t, where the block's common correlation
// CS / (Variance + CS) reaches the floor of a common correlation under UC and CSH. Without the
// link the boundary would be a screen the optimizer cannot step along: it could only stop
// short of it. Not under NOBOUND, and not for a covariance that LOWERB= or UPPERB= bounds.
double cs_link_weight(std::int32_t t);

enum class BoundsCode : std::int32_t {
  ok = 0,
  crossed = 100,  // a LOWERB= or UPPERB= value left a lower bound above its upper bound
};

struct BoundsResult {
  BoundsCode code = BoundsCode::ok;
  std::int32_t parameter = -1;  // the first crossed position
};

// Writes the bounds of the layout's parameters into lower and upper (layout.total entries
// each). The LOWERB= and UPPERB= entries are first brought into range in place (raising them
// again changes nothing), then each entry that is not missing replaces its bound.
BoundsResult set_parameter_bounds(const CovParameterLayout& layout, BoundSettings& settings,
                                  std::span<double> lower, std::span<double> upper);

// The working floor of each REPEATED UN or CHOL factor diagonal, on its own level's scale:
// 0.0010536712127723511 times the standard deviation of that level in the R block of `start`
// (the starting parameter vector, every parameter at its place), which is in the response's
// units and does not see the fixed effects. Row i's diagonal may go down to where the level's
// correlation with the levels before it reaches 0.9999994 at the start's variance. Lower
// bounds below the floor, and an UPPERB= bound below it, are raised to it. Runs once per BY
// group, after the starting values and before the bounds are compacted.
void floor_repeated_factor_diagonals(const CovParameterLayout& layout, const double* start,
                                     std::span<double> lower, std::span<double> upper);
