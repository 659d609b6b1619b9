// The BY group's work on its LSMEANS, ESTIMATE and CONTRAST statements: what the preparation
// of the fit finds for each statement (LS-means rows, estimability of every row and
// difference, control levels, ANOM weights, the DF effect of each ESTIMATE or CONTRAST) and
// the result writers read after the fit. Made afresh from the group's pool for every BY
// group, so a switch that one group's data turns off is on again for the next group.
#pragma once

#include <cstdint>

#include "inference/l_matrix.h"

struct LsmeansDifference;

struct StepOptions;
struct GroupWork;

// One effect of an LSMEANS statement.
struct LsmeansEffectWork {
  std::int32_t design_index;       // the effect in the fixed design, -1 when the model has none
  std::int32_t control_level;      // level the control differences are taken against
  LMatrix rows;                    // one row of p coefficients per level; coefficients null
                                   // when the effect has no LS-means
  std::int32_t* level_flags;       // per level: 1 not estimable
  LsmeansDifference* differences;   // the differences in table order, listed once by the
                                    // estimability check; the Diffs table writes these
  std::int32_t* difference_flags;  // per difference: 1 not estimable
  std::int32_t difference_count;
  double* anom_weights;            // per level: l (X'X)- l' of its row (DIFF=ANOM)
  double* anom_average;            // p coefficients: the weighted mean of the rows (DIFF=ANOM)
};

// One LSMEANS statement: its effects and the switches this group may turn off.
struct LsmeansStatementWork {
  std::uint8_t diff;  // differences are written in this group
  std::uint8_t anom;  // DIFF=ANOM is in force in this group
  LsmeansEffectWork* effects;  // one per effect named
};

// One ESTIMATE or CONTRAST statement.
struct EstimateStatementWork {
  std::uint8_t active;               // the statement gets rows in this group
  std::int32_t non_estimable_rows;
  std::int32_t df_effect;            // fixed effect whose DF the statement takes; -1 the residual bound
  std::int32_t* row_flags;           // per row: 1 not estimable
};

struct StatementWork {
  LsmeansStatementWork* lsmeans;     // one per accepted LSMEANS statement
  EstimateStatementWork* estimates;  // one per ESTIMATE statement
  EstimateStatementWork* contrasts;  // one per CONTRAST statement
};

// Allocates the group's statement work from its pool, every switch as the statements set it,
// and hangs it on `work`. Ends the step with 1016 when memory runs out.
StatementWork* alloc_statement_work(const StepOptions& options, GroupWork& work);
