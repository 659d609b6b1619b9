// The effect-list frame: the state of the effect-list parser for one MODEL or RANDOM
// statement (and the statements that read their effects in its frame), hung on the parse
// context as its current frame. Opened by the statement hooks; lives to the end of the step.
#pragma once

#include <cstdint>

#include "parse/effects/parsed_effect.h"
#include "qor/abi/parser.h"

// Operator counters of a term, in the order of effect-list action 10's argument.
enum TermOperator : int {
  kOperatorBar = 0,
  kOperatorDash = 1,
  kOperatorDoubleDash = 2,
  kOperatorNumericRange = 3,
  kOperatorCharacterRange = 4,
  kOperatorPrefix = 5,
  kOperatorAllNumeric = 6,
  kOperatorAllCharacter = 7,
  kOperatorCount = 8,
};

// Head and tail of a list of effects; the tail is the last effect, null while empty.
struct EffectList {
  ParsedEffect* head;
  ParsedEffect* tail;
};

struct EffectListFrame {
  std::int32_t name_limit;        // characters allowed in an effect name
  std::int32_t list_kind;         // 1: slot 1 of the procedure statement gets continuous variables
  std::int32_t statement_type;    // 0 new effects allowed, 1 only effects in the chain
  std::int32_t statement_subtype; // 1 refuses continuous variables without an EFFECT statement
  ParsedEffect* current;          // the effect being read
  EffectList bar_list;            // operands of the current term
  EffectList chain;               // distinct effects of the frame
  std::int32_t effect_names_collected;
  std::int32_t effect_name_count;
  char** effect_names;            // EFFECT statements before MODEL; entry i is code -i-10000000
  std::int32_t at_limit;          // 0 for none
  std::int32_t saved_continuous_count;
  std::int32_t current_action;
  std::int32_t counters[kOperatorCount];
  std::int32_t random_statement;  // 1 for a frame of a RANDOM statement
  const qor::abi::ParserToken* prefix_token;
  const qor::abi::ParserToken* token_after_star;
  double effect_count;
};

using qor::abi::ParseContext;
using qor::abi::StatementNode;
using qor::abi::OptionSlot;

// The parse context of the statements being read: the one set here, else the step's.
ParseContext* effect_parse_context();
void set_effect_parse_context(ParseContext* context);
inline EffectListFrame* frame_of(const ParseContext* context) {
  return static_cast<EffectListFrame*>(context->frame);
}

// Opens a new frame, makes it the context's current frame and installs the action routine.
EffectListFrame* open_effect_list_frame(std::int32_t name_limit, std::int32_t list_kind);
// Marks a frame as the frame of a RANDOM statement.
void mark_random_frame(void* frame);

// The procedure statement's continuous-variable (slot 1) and CLASS (slot 2) lists.
OptionSlot* continuous_variable_slot();
OptionSlot* class_variable_slot();
inline std::int32_t slot_count(const OptionSlot* s) { return s != nullptr && s->given ? s->count : 0; }
inline const std::int32_t* slot_numbers(const OptionSlot* s) {
  return static_cast<const std::int32_t*>(s->items);
}

// Sets the parse status once (the first failure stays).
void set_parse_status(std::int16_t status);

// Messages of catalog 174 with no argument, a text or an integer.
void effect_message(std::int32_t number);
void effect_message_text(std::int32_t number, const char* text, std::int64_t length);
void effect_message_integer(std::int32_t number, std::int64_t value);
