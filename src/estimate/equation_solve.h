// Solving the assembled mixed-model equations C [b; u] = rhs through the matrix object, and the
// quantities the objective and the output read from the solve: rank and log|C|, b'rhs, y'Py and
// (at the finish of a fit) the diagonal of C-inverse.
#pragma once

#include <cstdint>

#include "qor/abi/matrix_extension.h"

struct FitContext;
struct StepOptions;
struct GroupWork;
struct GroupResults;

// DIRECT factors C; ITERATIVE is the extension's preconditioned conjugate-gradient solve (IOC).
enum class SolveMethod : std::uint8_t { direct, iterative };

struct SolveSettings {
  SolveMethod method = SolveMethod::direct;
  double tolerance = 0.0;           // iterative: criterion r'M^-1 r at which it stops
  std::int32_t max_iterations = 0;  // iterative
};

struct SolveSummary {
  std::int32_t code = 0;        // 0, 100 for a missing object or method, else the extension's
  std::int32_t rank = 0;        // rank of C (direct solve)
  double logdet_c = 0.0;        // log|C| (direct solve; missing after an iterative one)
  double b_rhs = 0.0;           // solution . right-hand side
  // b'Cb - 2 b'rhs at the solution b, summed with its rounding carried (b_rhs with the opposite
  // sign, up to the solution's error squared); y'Py is y'R^-1 y plus it (residual_quadratic).
  double excess = 0.0;
  double excess_rounding = 0.0;
  bool excess_summed = false;   // false without C's entries: y'Py is then y'R^-1 y - b'rhs
  std::int32_t iterations = 0;  // iterative solve
  double criterion = 0.0;       // iterative solve
};

// Solves `c` for `rhs` (order values) into `solution`. An iterative solve that stops at its
// limit keeps code 109 and its solution. The rank and log|C| of an iterative solve are not
// known: log|C| is then the missing value, so that no objective is formed from it.
// `rhs_rounding` (or null) is the rounding rhs's sums carried: b'rhs and the excess take it in,
// the solve does not (y'Py is stationary in b, so it would change y'Py by its square only).
SolveSummary solve_mixed_model_equations(qor::abi::MatrixObject* c, const double* rhs,
                                         double* solution, std::int32_t order,
                                         const SolveSettings& settings, const double* rhs_rounding = nullptr);

// y'Py of a solve: (y - Wb)'R^-1 (y - Wb) + u'G^-1 u = y'R^-1 y - 2 b'rhs + b'Cb at its b. Its
// error is second order in the solution's, and the sums of the large terms (of the size of
// y'R^-1 y when the response's mean is far from 0) are carried with their rounding: y'Py keeps
// its digits where y'R^-1 y - b'rhs leaves the solve's rounding of b'rhs, which changes from
// one parameter point to the next and makes the objective's last steps look like rises.
double residual_quadratic(double y_rinv_y, const SolveSummary& s);

// The settings of the step: IOC with BLUP METHOD=IOC, direct otherwise; a negative iteration
// limit means p + q + 2 of the group's equations.
SolveSettings solve_settings(const StepOptions& options, const GroupWork& work);

// The solve of every evaluation: rank, log|C|, b'rhs and y'Py into the state. Does nothing
// without used observations; without C, b'rhs is 0 and y'Py = y'R^-1 y. A failed solve is
// reported as a failed matrix call and ends the step (end_step_on_matrix_code). Returns 0.
int solve_equations(const FitContext& fit);

// The diagonal of C-inverse into the state's array: 0, 100 without C or its method, or the
// extension's code.
int write_inverse_diagonal(const FitContext& fit);

// The solve at the finish of a fit: the solve, the diagonal of C-inverse, and the profiled
// residual variance y'Py / (N - rank X) (unless NOPROFILE) before the objective. Returns 0,
// also without used observations or without C.
int solve_and_profile(const FitContext& fit);

// sigma^2 = y'Py / (N - rank X), or 0 when N - rank X is not positive.
double profiled_residual_variance(const GroupResults& results);
