// The data pass of one BY group: every observation's status and design row go to the
// utility files, with the counts of observations read and used and the response sums.
#pragma once

#include <cstdint>

#include "state/group_outcomes.h"

struct GroupResults;
struct GroupWork;
struct StepOptions;

// Reasons for not using an observation; each counter's note text is message 514 + index.
inline constexpr int kReasonResponseMissing = 0;
inline constexpr int kReasonFixedProduct = 1;
inline constexpr int kReasonRandomProduct = 2;
inline constexpr int kReasonSubjectProduct = 3;
inline constexpr int kReasonGroupProduct = 4;
inline constexpr int kReasonWeightNotPositive = 5;
inline constexpr int kReasonWeightMissing = 6;
inline constexpr int kReasonNoDesignPlaced = 7;
inline constexpr int kReasonRepeatedLevel = 8;  // usable otherwise, but no level of the repeated effect
inline constexpr int kReasonCount = 9;

// Reads the group's observations once after the set-up, into the group's work and results.
// kDone after a complete pass (or when the group has nothing to read); kSkipGroup when a
// utility file cannot be created or reset. Failures inside the pass end the step.
PassResult run_data_pass(const StepOptions& options, GroupWork& work, GroupResults& results);

// Writes the note on the observations not used (their count and one piece per positive
// counter) to the log, on one line.
void log_unused_observations(std::int64_t not_used, const std::int64_t* counters);
