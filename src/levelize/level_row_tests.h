// Tests of the current row that the serial and the threaded level passes share: whether a
// CLASS value is missing, whether the row is complete, and which variables an incomplete row
// holds values of.
#pragma once

#include <cstdint>

#include "levelize/level_pass.h"

bool value_missing(const LevelReader& r, const ClassVariable& v, std::int32_t k);

// No CLASS variable without a missing flag is missing and no continuous variable is.
bool row_complete(const LevelReader& r, const DesignDescription& d);

// Marks in r.value_seen the variables that hold a value in the current (incomplete) row.
void note_values_seen(LevelReader& r, const DesignDescription& d);

