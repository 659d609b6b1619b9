// Subjects and groups of the RANDOM and REPEATED statements of a BY group: the observed level
// combinations of each SUBJECT= and GROUP= effect, or, for an effect with continuous
// variables, the runs of equal keys found by one counting pass over the group's rows.
#pragma once

#include "mme/by_group_setup.h"

struct DesignDescription;
struct GroupWork;
struct StepOptions;

// Fills `counts` (one entry per RANDOM statement, then the REPEATED statement). False when an
// effect with continuous variables met no countable row: the group has nothing to fit.
bool count_subjects_and_groups(const StepOptions& options, GroupWork& work, SubjectGroupCounts* counts);

// Levelizes the current row on `design` (made current for the call) and restores the
// previous current design; returns the row's exclusion flags.
std::int32_t levelize_row_on(GroupWork& work, DesignDescription* design);
