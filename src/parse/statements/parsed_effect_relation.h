// Interim relation of two parsed effects for the SUBJECT= and GROUP= resolution, until the
// design's effect records and their containment relation take its place.
#pragma once

struct ParsedEffect;

// 0 when a and b are the same effect, 999 otherwise.
int parsed_effect_relation(const ParsedEffect* a, const ParsedEffect* b);
