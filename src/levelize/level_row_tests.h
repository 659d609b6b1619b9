// Tests of the current row that the serial and the threaded level passes share: whether a
// CLASS value is missing, and whether the row is complete.
#pragma once

#include <cstdint>

#include "levelize/level_pass.h"

bool value_missing(const LevelReader& r, const ClassVariable& v, std::int32_t k);

// No CLASS variable without a missing flag is missing and no continuous variable is.
bool row_complete(const LevelReader& r, const DesignDescription& d);

