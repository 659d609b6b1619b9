// The set-up of one BY group (setup_by_group, declared with the procedure main's other
// neighbours): release of the previous group, levelization of every design, subject and
// group counts, the covariance-parameter layout and the group's matrix objects. Here: the
// pieces that the data pass, the debug view and the tests share.
#pragma once

#include <cstdint>
#include <vector>

#include "state/group_outcomes.h"
#include "mme/cov_parameter_layout.h"

struct GroupResults;
struct GroupWork;
struct StepOptions;
struct StepStatus;

// Sets up the BY group's work and clears its results; kSkipGroup when the group cannot be used
// (the status raised).
SetupResult setup_by_group(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status);

// Subjects and groups of every RANDOM statement (in statement order) and of the REPEATED
// statement (last entry, when there is one).
struct SubjectGroupCounts {
  std::vector<std::int32_t> subjects;
  std::vector<std::int32_t> groups;
};

// What the layout needs of the statements once their designs are levelized.
void build_cov_requests(const StepOptions& options, const GroupWork& work, const SubjectGroupCounts& counts,
                        std::vector<CovTermRequest>* terms, RepeatedRequest* repeated);

// The subject count of the information criteria (1 when no statement has SUBJECT=).
std::int32_t count_information_criteria_subjects(const StepOptions& options, const GroupWork& work);
