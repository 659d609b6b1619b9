// The record sums of the average-information matrix of a model with a REPEATED structure, one
// pass over the subjects: each free parameter's working variate V_k P y on a subject's records,
// its product with the subject's R^-1, and their cross-products. The caller projects them by
// one solve of C, as for a model whose R is diagonal.
#pragma once

#include <cstdint>
#include <vector>

struct FitContext;

// Where each parameter's variate goes, and the sums it adds to.
struct InformationRows {
  std::int32_t columns = 0;                       // variates: the free parameters, and the profiled one
  std::int32_t profiled_row = -1;                 // the profiled residual variance's variate, or -1
  std::vector<std::int32_t> parameter_of_column;  // per random column, its variance's parameter (VC), or -1
  std::vector<std::int32_t> free_row_of_parameter;  // per parameter, its variate, or -1
  std::vector<double> smallest;  // per parameter, SINGRES in its columns' units: a variance below it adds nothing
};

// Adds, over the subjects, W_i' R_i^-1 a_r into u (column r at r (p + q)) and a_r' R_i^-1 a_t
// into ai (packed lower triangle), a_r the variates on subject i's records: d R_i / d theta_k
// R_i^-1 e_i for a REPEATED parameter (e_i the residuals of the whole fit), Z_k u_k / theta_k
// for a RANDOM variance, (y - X b) / s for the profiled residual variance. R_i is the group's
// block restricted to the subject's levels in the parameters' scale, records and residuals
// scaled by the root of their weights. Returns 0, or kEvaluationHessianFailed (estimate/bridge.h)
// on a free variance at or below zero. A failed read, or a subject's levels outside the
// block, ends the step.
int add_repeated_information_sums(const FitContext& fit, const InformationRows& rows, std::vector<double>* u,
                                  std::vector<double>* ai);
