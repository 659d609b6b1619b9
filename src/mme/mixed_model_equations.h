// Assembling the mixed-model equations C [b; u] = rhs of one BY group from the usable-
// observation records: the fixed-effect cross-products X'X, C and rhs with Z'WZ kept for
// in-place updates, the G-inverse blocks added into C, and the REPEATED assembly subject by
// subject. Column layout: p fixed columns, then each RANDOM term subject by subject, group by
// group, each group's t block columns (random_column in mme/cov_parameter_layout.h).
#pragma once

#include <cstdint>
#include <vector>

#include "mme/g_block_state.h"

struct FitContext;
struct GroupResults;
struct GroupWork;
struct StepOptions;

struct CovParameterLayout;

// Kinds of build_mixed_model_equations.
inline constexpr int kBuildForEstimation = 1;    // keeps Z'WZ; G-inverse positions with value 0
inline constexpr int kBuildForFixedParameters = 3;  // inactive random columns left out
inline constexpr int kBuildRepeated = 4;         // hands over to build_repeated_equations

// X'X over the fixed-effect entries of every usable record, then finished. The weighted
// variant multiplies each product by the record's weight under WEIGHT. 0 (at once when p = 0).
int accumulate_fixed_crossproducts(const StepOptions& options, GroupWork& work);
int accumulate_weighted_fixed_crossproducts(const StepOptions& options, GroupWork& work);

// Builds C and rhs by `kind` (above); also sets the sum of log weights. Returns 0, or 1 when
// a G block of the parameter point is indefinite (C is then left unfinished).
int build_mixed_model_equations(const FitContext& fit, int kind);

// The estimation build, with the unweighted X'X (as accumulate_fixed_crossproducts makes it)
// summed in the same read of the records. 0.
int build_equations_and_crossproducts(const FitContext& fit);

// Adds the current (inverted) G blocks of every RANDOM term, subject and group into C. 0.
int add_g_inverse_blocks(GroupWork& work);

// Rewrites the G-inverse part of an assembled C from the current G blocks and the kept Z'WZ,
// without reading the data, and marks C for refactoring. 0.
int update_equations_g_inverse(const FitContext& fit);

// The equations with a REPEATED structure: X'W^½R^-1W^½X .. + G-inverse, with y'R^-1y,
// log|R| and rank(R) summed over the subjects' blocks. 0, or 1 on an indefinite G block.
int build_repeated_equations(const FitContext& fit);

// After the solve of a REPEATED build's equations: rhs and y'R^-1y become those of the response
// itself and the fixed-effect solutions take back the X c the build took from the response
// (GroupWork::shift_coefficients). Nothing when the last build took none.
void restore_response_shift(GroupWork& work, GroupResults& results);

// The right-hand side and y'R^-1y every solve of a build without REPEATED takes: those of the
// response less X c (GroupWork::shift_coefficients) when the build summed them
// (GroupWork::shifted_sums), else those of the response. The solve's fixed-effect solutions then
// take c back (take_back_response_shift), so the solution is that of the response.
const double* solve_rhs(const GroupWork& work);
double solve_y_rinv_y(const GroupWork& work, const GroupResults& results);
// solve_rhs's response is the response less X c (GroupWork::shift_coefficients).
bool solve_shifted(const GroupWork& work);
void take_back_response_shift(const GroupWork& work, GroupResults& results);
// `solution` (order entries) less the shift's coefficients c on the fixed columns, whatever the
// last build summed: the solution for the response less X c, which the records' shifted
// responses (RepeatedRecords::response(r, true)) pair with, so that residuals y - x'b are
// formed without the cancellation of terms of the response's size.
std::vector<double> solution_less_shift(const GroupWork& work, const double* solution, std::int32_t order);
// The state's solution with the fixed-effect solutions of solve_rhs's response (order entries).
std::vector<double> shifted_solution(const GroupWork& work, const GroupResults& results, std::int32_t order);
// y'R^-1y - b'rhs at the state's solution b (order entries), from the shifted sums when the build
// summed them: the same value, without the cancellation of terms of the size of the response's
// square.
double response_less_fit(const GroupWork& work, const GroupResults& results, std::int32_t order);

// One flag per random column (q of them): 1 when the column enters C at these parameters.
// VC effects and TOEP(1) groups whose variance is not above 0 are inactive.
std::vector<std::uint8_t> active_random_columns(const CovParameterLayout& layout, const double* params);
