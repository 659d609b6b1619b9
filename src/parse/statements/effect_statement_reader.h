// Reading the EFFECT statements of a step into the records the design builder takes.
#pragma once

#include <cstdint>

#include "design/constructed_effect.h"
#include "qor/abi/parser.h"

// One record per EFFECT statement, in statement order (null when there is none); `count`
// receives their number. Allocated from the main allocator for the step.
EffectStatementRequest* read_effect_statements(const qor::abi::StatementNode* head, std::int32_t* count);
