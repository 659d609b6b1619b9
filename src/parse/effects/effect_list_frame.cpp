// The current parse context and frame, the procedure statement's variable lists, the parse
// status and the catalog-174 messages of the effect-list parser.
#include "parse/effects/effect_list_frame.h"

#include "host/step_codes.h"
#include "parse/effects/effect_list_action.h"
#include "parse/effects/parse_services.h"
#include "parse/parse_setup.h"
#include "parse/statement_names.h"

namespace {

// Holds an optional override of the parse context and reaches the current frame, the procedure
// statement's option slots and the parse status through whichever context is in force. The lookups
// go through effect_parse_context, so a context set here wins, and setting null falls back to the
// step's own. Messages leave through the installed service table.
ParseContext* g_context = nullptr;

// Gives null when there is no context, first statement or options array, or when the index is at
// or past slot_count; slot_count() in the header then reads that null as an empty list.
OptionSlot* procedure_slot(int index) {
  ParseContext* context = effect_parse_context();
  if (context == nullptr || context->first_statement == nullptr) return nullptr;
  StatementNode* procedure = context->first_statement;
  if (procedure->options == nullptr || index >= procedure->slot_count) return nullptr;
  return &procedure->options[index];
}

}  // namespace

ParseContext* effect_parse_context() { return g_context != nullptr ? g_context : current_parse_context(); }
void set_effect_parse_context(ParseContext* context) { g_context = context; }

// Fields not set here start at zero: new effects allowed, empty lists, no operators counted.
// Without a context the frame is returned unattached.
EffectListFrame* open_effect_list_frame(std::int32_t name_limit, std::int32_t list_kind) {
  auto* frame = static_cast<EffectListFrame*>(parse_services().allocate_zeroed(sizeof(EffectListFrame)));
  frame->name_limit = name_limit;
  frame->list_kind = list_kind;
  ParseContext* context = effect_parse_context();
  if (context != nullptr) {
    context->frame = frame;
    // A routine already installed is kept, so a second frame replaces the first but not the
    // routine.
    if (context->effect_routine == nullptr) context->effect_routine = effect_list_action;
  }
  return frame;
}

void mark_random_frame(void* frame) {
  if (frame != nullptr) static_cast<EffectListFrame*>(frame)->random_statement = 1;
}

OptionSlot* continuous_variable_slot() { return procedure_slot(statement_names::proc::kSlotContinuousVariables); }
OptionSlot* class_variable_slot() { return procedure_slot(statement_names::proc::kSlotClass); }

void set_parse_status(std::int16_t status) {
  ParseContext* context = effect_parse_context();
  // Zero means no failure yet; a later call can neither replace nor clear a status once set.
  if (context != nullptr && context->parse_status == 0) context->parse_status = status;
}

void effect_message(std::int32_t number) { parse_services().issue_message(kEffectCatalog, number, nullptr, 0); }

void effect_message_text(std::int32_t number, const char* text, std::int64_t length) {
  issue_text_message(kEffectCatalog, number, text, length);
}

void effect_message_integer(std::int32_t number, std::int64_t value) {
  issue_integer_message(kEffectCatalog, number, value);
}
