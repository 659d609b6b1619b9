// Progress of a step for a user watching it run: the set-up phases of each BY group and each
// iteration of the fit, as PROGRESS messages that the host shows only when asked (the runner's
// --progress, or standard error on a terminal) and never keeps with the step's log.
#pragma once

struct GroupWork;
struct StepOptions;


enum class ProgressPhase : int { kLevelizing, kDataPass, kEstimation, kCount };

void report_phase_progress(ProgressPhase phase);

// The iteration the Iteration History is about to show: its number, objective and largest
// gradient (or, for an iterative solve of the equations, its change).
void report_iteration_progress(const StepOptions& options, const GroupWork& work);
