// The levelization part of the per-BY-group set-up: the group's memory pool, the release of
// the previous group's levelization state, and zlev for the fixed design with its messages
// and step statuses.
#pragma once

struct DesignDescription;
struct GroupWork;
struct StepOptions;
struct StepStatus;

// 0 when the fixed design is levelized (or the step has none yet); 1 when the group has no
// usable observation (reported; step status raised to 108, 1008 without BY). A REF= text
// without its level or failed constructed effects end the step with 3000.
int levelize_fixed_design(const StepOptions& options, GroupWork& work, StepStatus& status, DesignDescription* fixed_design);
