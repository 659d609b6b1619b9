// The levelization's entry points: zlev prepares the context's design for reading
// observations; release_levelization frees the parts of the context the set-up and the
// clean-up name. The context record itself is state/levelization_context.h.
#pragma once

#include <cstdint>

#include "design/design_description.h"
#include "state/group_outcomes.h"
#include "state/levelization_context.h"

// Release groups of release_levelization.
inline constexpr int kReleaseLevelTables = 0x01;
inline constexpr int kReleaseRowBuffers = 0x02;
inline constexpr int kReleaseClosures = 0x04;
inline constexpr int kReleaseLeastSquares = 0x08;
inline constexpr int kReleaseRecordViews = 0x10;
inline constexpr int kReleaseGroupPool = 0x20;
inline constexpr int kReleaseLevelPool = 0x40;

// Frees the parts of the context that the flag groups name (see release_levelization.cpp).
// Without a context nothing happens.
void release_levelization(LevelizationContext* context, int flags);

// Prepares the context's design for reading observations: levels, combinations, column
// counts and names, row buffers. See LevelizeResult for what it answers.
LevelizeResult zlev(LevelizationContext* context);
