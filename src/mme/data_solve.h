// Solving the mixed-model equations C [b; u] = rhs for given covariance parameters without
// assembling C: Jacobi-preconditioned conjugate gradients whose every product C v is one pass
// over the usable-observation records plus the G-inverse blocks. The BLUP road runs it once
// per BY group for METHOD=IOD; the state's right-hand side and solution receive the result.
#pragma once

#include <cstdint>

struct FitContext;


// Results of solve_pcg.
inline constexpr int kPcgConverged = 0;       // r'M r fell to TOL^2 times its start (or no iteration asked)
inline constexpr int kPcgNotConverged = 16;   // the iteration limit came first
inline constexpr int kPcgBreakdown = 17;      // d'C d not positive or a value not finite
inline constexpr int kPcgIndefiniteG = 18;    // a G block of the PARMS values is indefinite: nothing solved

// Solves the equations of the state's BY group at its covariance parameters (covparm_work)
// with at most `limit` iterations, stopping when r'M r <= tolerance^2 times its starting value
// (M the inverse of C's diagonal). Writes the right-hand side, the solution, the log-weight sum
// and *iterations; reports each iteration through the matrix context's iteration callback
// when one is set. Fixed columns that are linear combinations of earlier ones keep solution
// 0, as the direct solve drops them. A missing or unreadable usable-observation file ends the
// step. Returns one of the results above; with kPcgBreakdown the solution is not usable.
int solve_pcg(const FitContext& fit, double tolerance, std::int32_t limit, std::int32_t* iterations);

// out := C v (p + q entries each) at the state's covariance parameters: one pass over the
// usable records and the G-inverse blocks. Returns 0, or kPcgIndefiniteG (out untouched).
int multiply_equations_by_data(double* out, const FitContext& fit, const double* v);

// For a model with a REPEATED structure: adds the diagonal of the data part of C,
// X'W^1/2 R^-1 W^1/2 X with the subjects' R blocks, into `diagonal` and the data part of the
// right-hand side into the state's right-hand side, and the logs of the weights into the
// log-weight sum. Returns 0, or kPcgIndefiniteG (nothing added).
int compute_repeated_diagonal(const FitContext& fit, double* diagonal);
