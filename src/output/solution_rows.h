// The walk over the rows of the solution-shaped tables (ParameterEstimates, SolutionR,
// Coef): one row per fixed-effects column, then one per random-effects column in the
// order of the solution vector, with the label workspace filled for each row.
#pragma once

#include <cstdint>
#include <functional>

struct GroupWork;
struct StepOptions;


struct DesignDescription;
struct RandomStatement;

// The fixed design the labels are made from.
DesignDescription* label_fixed_design(GroupWork& work);

// Calls row(j, i) for every fixed-effects column j = 0 .. p - 1 after filling the label
// buffer, the CLASS value slots, the current value widths and the raw values for it; i is
// the index of the effect that owns j.
void walk_fixed_rows(const StepOptions& options, GroupWork& work, const std::function<void(std::int32_t column,
                     std::int32_t effect)>& row);

// RANDOM statements with a SUBJECT= effect (subjects) and with a GROUP= effect (groups),
// counting only those with SOLUTION when solution_only is set.
void count_subject_group_statements(const StepOptions& options, bool solution_only, std::int32_t* subjects,
                                    std::int32_t* groups);

// For every RANDOM statement in order: when wanted(statement) is false the running index
// into [b; u] (from p) skips its columns; otherwise, subject by subject, group by group,
// effect by effect and column by column, fills the SUBJECT and GROUP labels (blank over
// their widths when the statement lacks the effect and `subjects`, respectively `groups`,
// is not 0) and the label cells, and calls row(statement, m).
void walk_random_rows(const StepOptions& options, GroupWork& work, std::int32_t subjects, std::int32_t groups,
                      const std::function<bool(const RandomStatement&)>& wanted,
                      const std::function<void(const RandomStatement&, std::int32_t index)>& row);
