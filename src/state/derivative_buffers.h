// The derivatives of the objective with respect to the free covariance parameters: the
// gradient and the average-information matrix (packed lower triangle by rows). Allocated per
// BY group with the starting values; filled by the gradient and average-information routines.
#pragma once

struct DerivativeBuffers {
  double* gradient;   // free_count doubles
  double* ai_matrix;  // free_count (free_count + 1) / 2 doubles, (i, j <= i) at i (i + 1) / 2 + j
};
