// Derivatives of dense G blocks for the gradient: the packed derivative of a block with
// respect to one of its structure's parameters, and the derivative through the Cholesky factor
// of UN and CHOL blocks. The packed sums A of a term turn them into gradient entries.
#pragma once

#include <cstdint>

#include "mme/cov_parameter_layout.h"

// Packed lower triangle (i, j <= i at i(i+1)/2 + j) of dG / d(parameter `which`) for one
// group of a CS, UC, AR(1), CSH, UCH or full-band TOEP term with parameter values `v`.
void fill_g_block_derivative(const CovTermLayout& term, const double* v, std::int32_t which, double* d);

// d tr(A G) / d L(i, j) for G = L L', with `a` the packed sums (off-diagonal elements doubled,
// so that the packed dot product with a packed symmetric D is tr(A D)) and `l` the packed
// factor of order t.
double factor_element_gradient(const double* a, const double* l, std::int32_t t, std::int32_t i, std::int32_t j);
