// Tests of the current row that the serial and the threaded level passes share: whether a
// CLASS value is missing, whether the row is complete, and where a CLASS raw value sits.
#pragma once

#include <cstdint>

#include "levelize/level_pass.h"

bool value_missing(const LevelReader& r, const ClassVariable& v, std::int32_t k);

// No CLASS variable without a missing flag is missing and no continuous variable is.
bool row_complete(const LevelReader& r, const DesignDescription& d);

// Raw value of CLASS variable k in the current row: the number, or the stored text.
void raw_of(const LevelReader& r, const DesignDescription& d, std::int32_t k, double* number,
            const StoredText** text);
