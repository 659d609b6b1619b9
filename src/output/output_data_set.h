// The OUTPUT data set: for every input observation of every BY group, the copied input
// variables and the requested statistics (predictions, standard errors, limits, residuals,
// studentized and Pearson residuals, variances; conditional or population-averaged).
// Described at the first call of the step; every BY group appends its rows.
#pragma once

struct GroupResults;
struct GroupWork;
struct StepOptions;
struct StepStatus;

// Result of the data-set writers (OUTPUT here, BLUP= in output/solution_data_set.h) when a
// row could not be written or completed.
inline constexpr int kRowWriteFailed = 9;

// Writes the rows of the current BY group. `fitted` is 1 when the group's fit produced
// results; otherwise every statistic of the group's rows is missing. Returns 0, or
// kRowWriteFailed when a row could not be written (the host has said why and `status` is
// raised).
int write_output_data_set(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status,
                          int fitted);
