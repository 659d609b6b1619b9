// The effect chain of a frame: the duplicate search and statement rules that decide whether
// a new effect joins the chain (add_effect_to_chain), the effect list of the statement being
// read, and the effect dump of the SEM trace.
#pragma once

#include "parse/effects/effect_list_frame.h"

// Adds *effect to `chain` unless an equal effect is there. 1: new, now the chain's last
// (found = the effect); 0: an equal effect exists (found = it) or the effect exceeds the
// at-operator limit (found = null), the caller keeps or frees *effect; -1: rejected, the
// effect freed, *effect cleared and the parse status set.
int add_effect_to_chain(ParsedEffect** effect, EffectList* chain, ParsedEffect** found, double* count,
                        int statement_type);

// Appends `effect` to the effect list in slot `slot` of `statement` (once per statement,
// except in CONTRAST, ESTIMATE, SLICE, RESTRICT and TEST).
void append_statement_effect(StatementNode* statement, int slot, ParsedEffect* effect);

// Six trace lines describing one effect.
void write_effect_dump(const ParsedEffect* effect);

// True when the semantic trace (DEBUG SEM) is on.
bool semantic_trace_on();
void trace_line(const char* text, int column);
