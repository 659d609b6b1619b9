// The data pass of one BY group: every observation's status and design row go to the
// utility files, with the counts of observations read and used and the response sums.
#pragma once

#include <cstdint>

#include "state/group_outcomes.h"

struct DesignDescription;
struct GroupResults;
struct GroupWork;
struct StepOptions;

// Reasons for not using an observation, in the order of the note. Each observation not used
// is counted once, under the first reason that applies to it, so that the counts add up to the
// number not used. "Every design" is a missing value or an unknown level that every design of
// the model reports (a CLASS value the model needs, a continuous value); the four after it
// name the one part of the model that has no place for the observation.
inline constexpr int kReasonResponseMissing = 0;
inline constexpr int kReasonFixedProduct = 1;
inline constexpr int kReasonRandomProduct = 2;
inline constexpr int kReasonSubjectProduct = 3;
inline constexpr int kReasonGroupProduct = 4;
inline constexpr int kReasonWeightNotPositive = 5;
inline constexpr int kReasonWeightMissing = 6;
inline constexpr int kReasonNoDesignPlaced = 7;
inline constexpr int kReasonFixedNotPlaced = 8;
inline constexpr int kReasonRandomNotPlaced = 9;
inline constexpr int kReasonSubjectNotPlaced = 10;
inline constexpr int kReasonGroupNotPlaced = 11;
inline constexpr int kReasonRepeatedLevel = 12;  // usable otherwise, but no level of the repeated effect
inline constexpr int kReasonCount = 13;

// The reasons that apply to one observation, one bit per reason.
using ReasonBits = std::uint32_t;
inline constexpr ReasonBits reason_bit(int reason) { return ReasonBits{1} << reason; }
static_assert(kReasonCount <= 32, "the reasons of an observation fit ReasonBits");

// The observations not used, counted under their first reason, and per reason the variables
// whose missing value or unknown level left them without a place: bit k for CLASS variable k of
// the designs, bit (CLASS count + i) for continuous variable i (the first 64 variables).
struct UnusedCounts {
  std::int64_t rows[kReasonCount] = {};
  std::uint64_t variables[kReasonCount] = {};

  void add(const UnusedCounts& other) {
    for (int k = 0; k < kReasonCount; ++k) {
      rows[k] += other.rows[k];
      variables[k] |= other.variables[k];
    }
  }
};

// Reads the group's observations once after the set-up, into the group's work and results.
// kDone after a complete pass (or when the group has nothing to read); kSkipGroup when a
// utility file cannot be created or reset. Failures inside the pass end the step.
PassResult run_data_pass(const StepOptions& options, GroupWork& work, GroupResults& results);

// Writes the note on the observations not used (their count and one piece per positive
// counter, in the reasons' order, naming the variables of `design` behind a missing value or
// an unknown level) to the log, on one line.
void log_unused_observations(std::int64_t not_used, const UnusedCounts& unused, const DesignDescription& design);
