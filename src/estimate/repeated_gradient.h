// Gradient of the objective for the parameters of the REPEATED structure: for a derivative dR
// of group g's R block,
//   sum_i tr(R_i^-1 dR_i) - sum_i e_i' R_i^-1 dR_i R_i^-1 e_i / s - tr(C^-1 sum_i W_i' M_i W_i)
// with M_i = R_i^-1 dR_i R_i^-1, over the subjects' record sets i of group g (s = sigma^2
// profiled, 1 under NOPROFILE). One pass over UTDATA per group serves every parameter.
#pragma once

#include <cstdint>
#include <vector>

struct FitContext;
struct GroupWork;
class EquationInverseEntries;

// The entry of one dR (packed lower triangle by rows, order of the R blocks) of group g into
// *out. Without a REPEATED structure returns 0 and leaves *out. Otherwise 0, or non-zero after
// the step has been ended (a failed read, solve or allocation).
int compute_repeated_gradient(const FitContext& fit, const double* d_r, std::int32_t g, double* out);

// The entries of several derivatives of group g at once, with C-inverse from `inverse`:
// out[k] belongs to derivatives[k]. 0, or non-zero after the step has been ended.
int compute_repeated_gradient_entries(const FitContext& fit, const EquationInverseEntries& inverse,
                                      std::int32_t g, const std::vector<std::vector<double>>& derivatives,
                                      std::vector<double>* out);

// The packed derivatives of group g's R block by each free parameter of the group, in
// parameter order (VC under NOPROFILE: I; AR(1): v then rho, or rho alone; UN and CHOL: the
// factor elements L(k, l) within the band, dR = e_k L(., l)' + L(., l) e_k').
std::vector<std::vector<double>> repeated_block_derivatives(const GroupWork& work, std::int32_t g);
