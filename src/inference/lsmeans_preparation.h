// The preparation's part of the LSMEANS and ESTIMATE/CONTRAST work of a BY group, run while
// X'X is factored: LS-means rows and ANOM weights, then the estimability of every row and
// difference, the control levels and the DF effect of each ESTIMATE and CONTRAST.
#pragma once

struct GroupWork;
struct StepOptions;
struct StepStatus;


namespace qor::abi {
struct MatrixObject;
}

// LS-means rows (and ANOM weights from the factored X'X `xx`) of every effect of every
// LSMEANS statement into the group's statement work, for the estimability checks and the
// LSMeans, Diffs and Slices tables. The fit driver calls it between the two parts of the
// hypothesis preparation, while X'X is factored. Effects that cannot have LS-means are
// reported (step status raised); rows too large to hold end the step (kOutOfMemory).
void prepare_lsmeans_rows(const StepOptions& options, GroupWork& work, StepStatus& status, qor::abi::MatrixObject* xx);

// Builds the fixed rows of every active ESTIMATE and CONTRAST statement and tests them, and
// tests every LS-mean and difference row, against the estimability basis when the group has
// one, else through the X'X object `xx`. Sets the non-estimable flags, the DF effects, the
// control levels and the ANOM average; turns off what cannot be computed in this group, with
// a message.
void check_estimability(const StepOptions& options, GroupWork& work, StepStatus& status, qor::abi::MatrixObject* xx);
