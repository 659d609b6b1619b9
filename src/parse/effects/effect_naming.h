// Effect names: the variables of an effect joined with "*", nesting variables in
// parentheses, shortened piece by piece to the frame's name-length limit.
#pragma once

#include <string>

#include "parse/effects/parsed_effect.h"

// Composes the name of an effect that has just joined the chain into its name buffer.
void build_parsed_effect_name(ParsedEffect* effect);

// Name of the variable behind a code of `list_type` (continuous or CLASS list, or an
// EFFECT name); false when the host does not know it.
bool effect_code_name(std::int32_t code, int list_type, const char** name, std::int32_t* length);

// The whole name of an effect, not shortened (for messages); empty when the host does not
// know one of its variables.
std::string effect_display_name(const ParsedEffect* effect);
