// Which CLASS values without a level leave an observation without a place in the model: one
// rule per step, made once the statements are read and shared by every design of the step,
// so that the fixed, RANDOM, SUBJECT=, GROUP=, REPEATED and LS-means designs all place the same
// observations whatever variables their own effects read.
#pragma once

#include <cstdint>

struct DesignDescription;

// A model without constructed effects has no rule (a null pointer): every CLASS value without
// a level takes the observation out. With constructed effects, only a value that an effect of
// any design names itself, or that a COLLECTION piece or a LAG grouping (WITHIN=, PERIOD=) in
// use reads, does so; any other (a MULTIMEMBER member, a variable no effect reads) may be missing.
struct UnknownLevelRule {
  std::int32_t class_count;  // entries of `drops`: the CLASS variables of the step
  std::uint8_t* drops;       // per CLASS variable: 1 when a row without its level has no place
  // The MULTIMEMBER pieces in use without NOEFFECT: a row needs a level of at least one member
  // of each. Group g's members are members[group_ends[g - 1] .. group_ends[g]) (from 0 for g = 0).
  std::int32_t group_count;
  std::int32_t* group_ends;
  std::int32_t* members;
};

// Makes the rule of the step from the fixed design's constructed pieces and the effects of the
// fixed design and of `others` (the RANDOM, SUBJECT=, GROUP= and REPEATED designs; null entries
// are skipped) and hangs it on all of them; the designs made later from the fixed design take it
// from there. A CLASS variable whose missing value is allowed adds no level and keeps its row in
// the level pass (missing_skip); one whose missing value is not, takes its row out there too.
// Nothing is made without a fixed design or without constructed pieces.
void build_unknown_level_rule(DesignDescription* fixed, DesignDescription* const* others, std::int32_t count);

// 1 when the row of CLASS levels `levels` (-1: no level) has no place under the rule: a
// MULTIMEMBER piece in use without NOEFFECT has no member with a level. The variables of `drops`
// are tested by the caller.
bool misses_every_member(const UnknownLevelRule& rule, const std::int32_t* levels);
