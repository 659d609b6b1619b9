// Relation of two parsed effects by the list rules of effect containment, for the merging
// of SUBJECT= and GROUP= effects before the designs exist. Effects that refer to EFFECT
// statements are related only when they are the same effect.
#pragma once

struct ParsedEffect;

// Relation code of a to b: 0 the same, -1 a within b, 1 a contains b, 999 neither.
int parsed_effect_relation(const ParsedEffect* a, const ParsedEffect* b);
