// Gradient of the objective for RANDOM terms with a dense G block (CS, UC, AR(1), CSH, UCH,
// UN, CHOL): the packed matrix A of every group of the term, and the gradient entries that
// packed dot products of A with the derivatives of the block give. Runs per gradient call.
#pragma once

#include <cstdint>

struct GroupWork;
struct GroupResults;
struct CovTermLayout;

// Values of one packed A: t (t + 1) / 2.
std::int64_t dense_term_packed_size(const CovTermLayout& term);

// Turns the A matrices of term `term_index` (group g's at a + g m, as sum_g_block_gradient_terms
// leaves them) into the term's gradient entries: for every group, every free parameter in order,
// gradient[*next] = the trace of A with the derivative of that group's block, and *next moves
// on. Parameter values and hold flags come from the group's current covariance parameters.
void add_dense_term_gradient(const GroupWork& work, std::int32_t term_index, const double* a, double* gradient,
                             std::int32_t* next);

// The gradient entries of a UN or CHOL term held in the equations' relative-factor form, in
// the same order (estimate/relative_factor_gradient.cpp). A failed matrix call ends the step.
void add_relative_factor_gradient(const GroupWork& work, const GroupResults& results, std::int32_t term_index,
                                  double* gradient, std::int32_t* next);
