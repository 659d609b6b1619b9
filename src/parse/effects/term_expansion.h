// Term expansion: bar terms into every crossing of their operands (AddBarEffects), ranges,
// name-prefix lists and the special lists into one effect per variable.
#pragma once

#include <cstdint>
#include <vector>

#include "parse/effects/parsed_effect.h"
#include "qor/abi/parser.h"

// Expands the frame's bar list into the chain and the statement's effect list: 0, or -1
// after an error with the parse status set.
int AddBarEffects();

// Variables (from 1) that a prefix token names, in data-set order; false after an error
// (reported, parse status kStatusAfterError, when there is no look-up data set).
bool expand_prefix_token(const qor::abi::ParserToken* token, std::vector<std::int32_t>* numbers);
