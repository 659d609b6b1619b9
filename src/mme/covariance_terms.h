// The G-side and R-side terms of the covariance model: one record per RANDOM statement and
// one for the REPEATED statement. The BY-group set-up fills them and lays their parameters
// out in the covariance-parameter vectors; the fit and the report tables read them.
#pragma once

#include <cstdint>

struct ModelEffect;
struct MatrixObject;

// Covariance-structure codes of TYPE=.
enum CovType : std::int32_t {
  kCovVc = 1,
  kCovCs = 2,
  kCovUn = 3,  // held during the fit as the Cholesky factor of each group's block
  kCovAr1 = 4,
  kCovToep = 6,
  kCovCsh = 17,
  kCovChol = 27,
  kCovUc = 30,
  kCovUch = 31,
};

struct RandomStatement {
  std::int32_t cov_type;          // CovType
  std::int32_t block_order;       // t: random-effect columns of one subject-and-group block
  std::int32_t group_count;       // 1 without GROUP=
  std::int32_t subject_count;     // 1 without SUBJECT=
  std::int32_t column_count;      // t x groups x subjects
  std::int32_t params_per_group;
  std::int32_t param_total;
  double* values;                 // first value in the current covariance-parameter vector
  const char* const* param_names; // one NUL-terminated name per position of a group
  std::int32_t effect_count;
  ModelEffect* effects;           // in the RANDOM design
  ModelEffect* subject_effect;    // in the SUBJECT= design, or null
  ModelEffect* group_effect;      // in the GROUP= design, or null
  MatrixObject** g_blocks;        // one per group
};

struct RepeatedStatement {
  std::int32_t cov_type;
  std::int32_t params_per_group;
  std::int32_t param_total;
  double* values;
  const char* const* param_names;
  std::int32_t subject_count;
  std::int32_t level_count;       // order of the R blocks
  std::int32_t group_count;
  ModelEffect* subject_effect;
  std::int32_t subject_index;     // the SUBJECT= effect's index in its design
  ModelEffect* group_effect;
};
