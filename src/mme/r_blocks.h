// R blocks of the REPEATED structure: the residual covariance of one subject in one group
// over the N levels of the repeated effect, formed in the profiled scale or multiplied by
// the residual variance, and their inverses. Runs per parameter point and for the R tables.
#pragma once

#include <cstdint>

#include "mme/cov_block_inverse.h"
#include "mme/cov_parameter_layout.h"

enum class RBlockScale : std::uint8_t {
  profiled,  // the residual variance factored out (every computation of the fit)
  absolute,  // multiplied by the residual variance (R tables, predictions)
};

// Forms the dense R block of group g (N(N+1)/2 values, lower triangle by rows) from
// `params`, the whole parameter vector. VC: b on the diagonal, b the group's variance under
// NOPROFILE, else 1 (profiled) or the residual variance (absolute). UN, CHOL: L L' of the
// group's factor. AR(1): s r^|i-k| with s, r the group's variance and correlation under
// NOPROFILE, else r its only parameter and s 1 or the residual variance. Every stored value
// is written, so a block inverted in place is formed afresh. Returns false for a structure
// that forms no R block.
bool form_r_block(const CovParameterLayout& layout, const double* params, std::int32_t g,
                  RBlockScale scale, double residual_variance, double* block);

// Replaces a formed R block of order n by its generalized inverse, with rank and log|R|.
BlockInverse invert_r_block(double* block, std::int32_t n, double tol);
