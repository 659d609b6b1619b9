// Estimability of L rows over the fixed-effect columns: the basis H = (X'X)- X'X of a
// sweep of X'X in column order, with its aliasing string, and the test L H = L. The
// basis is built once per BY group and also starts the Type III hypotheses.
#pragma once

#include <cstdint>

struct DesignDescription;

struct EstimabilityBasis {
  DesignDescription* design;  // the fixed design
  double* h;                  // p x p by rows; H[j][i] is the weight of kept column j in
                              // aliased column i, H[j][j] = 1 for kept columns
  std::int32_t* kept;         // p flags: 1 kept by the sweep, 0 aliased
  double tolerance;           // MODEL ZETA=
};

// Sweeps the packed X'X g (order p, destroyed) column by column. A column is kept when
// its current diagonal exceeds SINGULAR times its original diagonal (SINGULAR alone when
// that diagonal is not above SINGULAR); an aliased column's dependence on the kept
// columns before it goes into h (p x p, zero on entry). With `dropped` (p flags, the
// aliased columns of the factorization of X'X that gave the rank of X), those columns are
// aliased and the others kept while their current diagonal is positive, so that both agree
// where rounding decides. aliasing receives p characters '1' kept / '0' aliased; kept p
// flags; work p doubles for the pivot sweep and diagonal p doubles for the original diagonal.
void sweep_estimability_basis(double* g, int p, double singular, char* aliasing, double* h,
                              std::int32_t* kept, double* work, double* diagonal,
                              const std::uint8_t* dropped = nullptr);

// Flags each of the rows of l (p coefficients each) 1 when it is not estimable (holds a
// NaN, or some |L_j - (L H)_j| exceeds tol times its largest |L_j|), else 0. Returns the
// number of rows flagged.
int check_estimable_rows(const double* l, int rows, int p, const EstimabilityBasis* basis,
                         double tol, std::int32_t* flags);

struct StepOptions;
struct GroupWork;

// Builds the BY group's basis from the X'X object into work.estimability_basis, with
// the aliasing string in the first p characters of the inference work's pivot-status
// string. Memory comes from the matrix context. Ends the step without memory, after the
// too-large message when p x p does not fit, or after the matrix-failure message with the
// code of a failed X'X object method.
void build_estimability_basis(const StepOptions& options, GroupWork& work);
