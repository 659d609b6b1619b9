// The effect-list action routine that the host parser calls at every effect-list action
// (grammar action kind 39), and the variable resolution and classification it uses.
#pragma once

#include <cstdint>

#include "parse/effects/effect_list_frame.h"

void effect_list_action(void* parser, const qor::abi::ParserToken* token,
                        const qor::abi::ParserActionRecord* action);

// Data-set variable number, EFFECT code (flag 1), or 0 after reporting a name that is
// neither, with the parse status set (callers test the status).
std::int32_t resolve_effect_name(const char* name, std::int64_t length, int* effect_name_flag);
std::int32_t resolve_token_variable(const qor::abi::ParserToken* token, int* effect_name_flag);
// List type and code of a variable number (or code); registers continuous variables.
int classify_effect_variable(std::int32_t v, std::int32_t* code, int effect_name_flag);
// The end of a term (action 6).
void end_effect_term();
