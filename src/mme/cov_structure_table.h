// The covariance structures of TYPE=: one table of what each structure lays out per group,
// how its parameters are named and which block object holds its G block. Read by the
// parameter layout, the G and R block forming, the trial-point screen and the bounds.
#pragma once

#include <array>
#include <cstdint>

#include "parse/statements/statement_records.h"

// Dense index of the structures, in code order.
enum class CovKind : std::uint8_t { vc, cs, un, ar1, toep, csh, chol, uc, uch, count };

// Object that holds a G block of order t.
enum class GBlockStorage : std::uint8_t {
  none,      // no block can be formed (TOEP with a band other than 1 and the full one)
  diagonal,  // t values, one per block column
  dense,     // lower triangle by rows, (i, k), k <= i, at i(i + 1)/2 + k
};

// How a structure lays out and names the parameters of one group of a RANDOM term.
enum class ParamRule : std::uint8_t {
  per_effect,         // one variance per effect, named after the effect
  variance_and_own,   // "Variance", then the structure's own name
  variance_and_lag,   // "Variance", then "<own>(<band>)"
  lower_triangle,     // "<own>(i,j)" for i = 1..t, j = 1..i, row by row
  toeplitz,           // band 1: "Variance"; full band: "Variance", "<own>(k)" for k = 2..t
  variances_and_own,  // "Var(k)" for k = 1..t, then the structure's own name
};

struct CovStructureInfo {
  CovType code;            // TYPE= code held by the statement records
  const char* keyword;     // the structure's first TYPE= keyword
  const char* own_name;    // name part of the structure's own parameter
  ParamRule rule;          // RANDOM layout and names
  GBlockStorage g_storage; // object of a RANDOM block (TOEP: with band 1)
  bool on_repeated;        // admitted by REPEATED
};

inline constexpr std::array<CovStructureInfo, static_cast<int>(CovKind::count)> kCovStructures{{
    // VC: independent variances; on REPEATED the residual scale or one variance per group.
    {kCovVc, "VC", "", ParamRule::per_effect, GBlockStorage::diagonal, true},
    // CS: "Variance" on the diagonal only, "CS" everywhere.
    {kCovCs, "CS", "CS", ParamRule::variance_and_own, GBlockStorage::dense, false},
    // UN: a lower-triangular factor L of G = L L'.
    {kCovUn, "UN", "UN", ParamRule::lower_triangle, GBlockStorage::dense, true},
    // AR(1): variance and lag-one correlation.
    {kCovAr, "AR", "AR", ParamRule::variance_and_lag, GBlockStorage::dense, true},
    // TOEP(1): one variance on the diagonal.
    {kCovToep, "TOEP", "TOEP", ParamRule::toeplitz, GBlockStorage::diagonal, false},
    // CSH: t variances and one common correlation.
    {kCovCsh, "CSH", "CSH", ParamRule::variances_and_own, GBlockStorage::dense, false},
    // CHOL: like UN, a lower-triangular factor of G.
    {kCovChol, "CHOL", "CHOL", ParamRule::lower_triangle, GBlockStorage::dense, true},
    // UC: one variance and one common correlation.
    {kCovUc, "UC", "UC", ParamRule::variance_and_own, GBlockStorage::dense, false},
    // UCH: t variances and one common correlation, named "UC".
    {kCovUch, "UCH", "UC", ParamRule::variances_and_own, GBlockStorage::dense, false},
}};
static_assert(kCovStructures[static_cast<int>(CovKind::uch)].code == kCovUch);
static_assert(kCovStructures[static_cast<int>(CovKind::ar1)].code == kCovAr);

// The structure of a TYPE= code; false for a code no statement produces.
constexpr bool find_cov_kind(std::int32_t code, CovKind* kind) {
  for (std::size_t i = 0; i < kCovStructures.size(); ++i) {
    if (kCovStructures[i].code == code) {
      *kind = static_cast<CovKind>(i);
      return true;
    }
  }
  return false;
}

constexpr const CovStructureInfo& cov_structure(CovKind kind) {
  return kCovStructures[static_cast<std::size_t>(kind)];
}

// Correlation limit of the bounds and of the grid: |r| stays below 1 by this margin.
inline constexpr double kCorrelationLimit = 0.999999;
// Smallest UN or CHOL diagonal element of a RANDOM factor an evaluation accepts.
inline constexpr double kFactorDiagonalFloor = 0.0010536712127723511;
// Lower bound of a RANDOM CS variance, in its unit; the highest floor of a RANDOM variance.
inline constexpr double kCsVarianceFloor = 1.053671212772351e-8;
// The share of its own diagonal element at or below which a pivot of a G block makes the block
// singular at the estimates (pdG 0): a correlation within 5e-6 of 1 or -1, where the bounds stop
// correlations 1e-6 short of them.
inline constexpr double kSingularPivotShare = 1e-5;
