// The relative-factor form of the mixed-model equations for the RANDOM TYPE=UN and CHOL
// terms of a REML fit. Such a term's block is G = sigma^2 L L' per subject, L the factor its
// parameters form. With T = blockdiag(I, L, L, ..), L over each subject block of these terms and
// the identity elsewhere, the equations hold
//   C' = T' C_data T + I (on these terms' columns) + G-inverse (the other terms' blocks)
// and are solved for [b; w], with u = L w. Where both exist, log|C'| = log|C| + log|L L'|,
// and C-inverse = T C'-inverse T'. Unlike G-inverse, C' is well conditioned and continuous as
// a diagonal of L goes to 0 (a correlation of 1 or -1), so the fit can reach that bound. The
// pattern of C' is that of C: the estimation build stores, for each entry in a block of these
// terms, every entry of its block row (with zeros where the data leave none).
//
// Consumers of the solve, of C-inverse and of L C- L' go through the functions at the end,
// which hand back the numbers of the original equations whichever form C holds.
#pragma once

#include <cstdint>
#include <vector>

#include "numeric/compensated_sum.h"

struct GroupWork;
struct StepOptions;
struct CovTermLayout;
namespace qor::abi {
struct MatrixObject;
}

// Whether the group's fit can hold its UN and CHOL RANDOM terms in the relative form: REML
// with the residual variance profiled, without a REPEATED structure, solved directly, and
// with at least one such term.
bool relative_factor_fits(const StepOptions& options, const GroupWork& work);

// Whether a term is one the form holds as a factor.
bool is_relative_factor_term(const CovTermLayout& term);

// Per equation column (p + q of them): the first column of its relative block, or -1 for a
// column outside every such block; with their orders. Empty when the group has no such term.
struct RelativeBlockMap {
  std::vector<std::int32_t> first;  // by column
  std::vector<std::int32_t> order;  // by column: the block order (0 outside)
  bool empty() const { return first.empty(); }
};
RelativeBlockMap relative_block_map(const StepOptions& options, const GroupWork& work);

// After the estimation build: keeps the data part of C (G-inverse positions 0) when the group's
// fit can use the form, else forgets any earlier group's form. Not yet active.
void keep_relative_data_part(const StepOptions& options, GroupWork& work);
// The fit's covariance-parameter search starts: the UN and CHOL terms are held as factors
// from now on (G blocks, bounds' screen, equations). Does nothing without a kept data part.
void activate_relative_factor(GroupWork& work);
// Whether the estimation build kept the data part for the state's equations (the fit will
// hold its UN and CHOL terms as factors once the search starts).
bool relative_factor_kept(const GroupWork& work);
// Whether the state's equations hold the relative form.
bool relative_factor_active(const GroupWork& work);
// Whether this matrix holds the relative form (its values are not the original C's).
bool holds_relative_form(const qor::abi::MatrixObject* c);
// After a rebuild of C by another kind (a variance component set to 0): the rebuilt C, with
// the other terms' G-inverse in it, becomes the kept part, transformed at once.
void rebase_relative_factor(GroupWork& work);
// Forgets the form (the group's matrices are released).
void release_relative_factor();

// Rewrites C's values as C' from the kept part and the factors in the relative terms' G block
// objects; the other terms' G-inverse is added by the caller. Marks C for refactoring.
void transform_equations(GroupWork& work);

// ---- The original equations' numbers, whichever form C holds ----

// Solves C x = rhs for `count` right-hand sides (columns of order values). With `relative`
// (one right-hand side) and C in the relative form, the solution w of C' w = T' rhs is kept
// there as well (x = T w); it is left empty otherwise.
std::int32_t solve_equations_system(qor::abi::MatrixObject* c, const double* rhs, double* x,
                                    std::int32_t count, std::vector<double>* relative = nullptr);
// The values of the original C on C's pattern (C's value layout) while C holds the relative
// form: the data part on the relative blocks' rows and columns, C' (there equal to C) elsewhere.
// The relative blocks' (L L')^-1 is not in it: for a solution x = T w it adds w'w to x'Cx
// (relative_squares). False, with `values` empty, when C does not hold the form.
bool original_equation_values(const qor::abi::MatrixObject* c, std::vector<double>& values);
// w'w over the relative blocks' columns of a relative solution w, with its rounding carried.
CompensatedSum relative_squares(const qor::abi::MatrixObject* c, const std::vector<double>& w);
// The diagonal of C-inverse (order values).
std::int32_t equations_inverse_diagonal(qor::abi::MatrixObject* c, double* out);
// C-inverse on the pattern of C (out: one value per stored entry, C's value layout).
std::int32_t equations_selected_inverse(qor::abi::MatrixObject* c, double* out);
// L C- L' of `rows` dense rows (rows x order values, row by row) into `packed`.
std::int32_t equations_lcl(qor::abi::MatrixObject* c, const double* l_rows, double* packed,
                           std::int32_t rows, std::int32_t storage);

// C itself, packed lower by rows (order (order + 1) / 2 values), as mx_dense_rows gives it:
// on the relative blocks the data part plus (L L')^-, a singular L's pivots dropped under `tol`.
std::int32_t equations_dense_rows(qor::abi::MatrixObject* c, double* packed, std::int32_t mode, double tol);

// ---- What the gradient reads (the form is active for these) ----

class RelativeFactorView {
 public:
  // The active form of the state's equations, or null.
  static const RelativeFactorView* of(const GroupWork& work);

  std::int32_t order() const;
  // Element (i, k), k <= i, of the factor of the block that starts at `first`.
  double factor(std::int32_t first, std::int32_t i, std::int32_t k) const;
  // For column a of a relative block that starts at f (order t): trace[k] = (C'^-1 T' C_data)
  // at (f + k, a) for k = 0..t-1, from the selected inverse of C'; returns (Z'e)_a, that is
  // rhs_a - C_data(a, .) x for the solution x of the original equations.
  double column_terms(std::int32_t a, const double* x, const double* rhs, double* trace) const;
  // Makes the selected inverse of C' that column_terms reads. 0 or the extension's code.
  std::int32_t compute_relative_inverse() const;
  // w of C' [b; w] = T' rhs.
  std::int32_t relative_solution(const double* rhs, std::vector<double>& w) const;

 protected:
  RelativeFactorView() = default;
};
