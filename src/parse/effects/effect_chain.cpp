// Adding an effect to the chain, the statement effect lists and the SEM effect dump. The chain
// is searched linearly so that the order of the chain and the trace follow the statements exactly.
#include "parse/effects/effect_chain.h"

#include <cstdio>
#include <cstring>

#include "parse/effects/effect_naming.h"
#include "parse/effects/parse_services.h"
#include "parse/text_utils.h"
#include "host/step_codes.h"
#include "host/message_names.h"

namespace {

// Decides what becomes of a finished effect: it joins the frame's chain, gives way to an equal one
// already there, is left out as too large, or is rejected with a message and a parse status. A
// statement's own list then holds pointers to the effects of the chain, so equal effects in
// several statements are one object. The rules depend on state that the effect-list actions leave
// in the frame: statement type and subtype, at-operator limit and saved count of continuous
// variables. With the semantic trace on, the search and its outcome are written line by line.
constexpr std::int32_t kListLimit = 2147483647;

void trace_pointer_line(const char* label, const void* pointer) {
  char line[96];
  std::snprintf(line, sizeof line, "%s%12p", label, pointer);
  parse_services().trace_text(line, static_cast<std::int64_t>(std::strlen(line)), 0);
  parse_services().trace_end_line();
}

// An empty list still ends a line, so it shows in the trace as a blank line without its label.
void trace_code_line(const char* label, const CodeList& list) {
  const EffectParseServices& s = parse_services();
  if (list.count > 0) {
    s.trace_text(label, static_cast<std::int64_t>(std::strlen(label)), 0);
    for (std::int32_t i = 0; i < list.count; ++i) s.trace_integer(list.codes[i], 5);
  }
  s.trace_end_line();
}

// The step has a statement whose name begins with EFFECT.
bool step_has_effect_statement(const ParseContext* context) {
  const EffectParseServices& s = parse_services();
  for (const StatementNode* n = context->first_statement; n != nullptr; n = n->next) {
    // Looking at the first six bytes alone lets longer keywords with the same beginning count as
    // well, for example EFFECTPLOT.
    std::int64_t length = trimmed_length(n->keyword, 6);
    if (length == 6 && s.compare_names(n->keyword, 6, "EFFECT", 6) == 0) return true;
  }
  return false;
}

}  // namespace

bool semantic_trace_on() {
  const ParseContext* context = effect_parse_context();
  return context != nullptr && context->trace_semantic != 0;
}

void trace_line(const char* text, int column) {
  parse_services().trace_text(text, static_cast<std::int64_t>(std::strlen(text)), column);
  parse_services().trace_end_line();
}

void write_effect_dump(const ParsedEffect* e) {
  const EffectParseServices& s = parse_services();
  s.trace_text("Effect ", 7, 5);
  if (e->name != nullptr) s.trace_text(e->name, e->name_length, 0);
  s.trace_text(": ", 2, 0);
  if (e->kind == 2) s.trace_text("ALL_PARMS", 9, 0);
  if (e->kind > 2) s.trace_text("_RESPONSE_", 10, 0);
  s.trace_end_line();
  trace_code_line(" Cont  vars:", e->continuous);
  trace_code_line(" Cross vars:", e->crossed);
  trace_code_line(" Nest  vars:", e->nested);
  trace_code_line(" Nestv vars:", e->nested_in);
  if (e->nested_in_values.count > 0) {
    s.trace_text(" Nestv values:", 14, 0);
    for (std::int32_t i = 0; i < e->nested_in_values.count; ++i)
      s.trace_text(e->nested_in_values.values[i], 16, 0);
    s.trace_end_line();
  }
}

int add_effect_to_chain(ParsedEffect** effect, EffectList* chain, ParsedEffect** found, double* count,
                        int statement_type) {
  const EffectParseServices& s = parse_services();
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  ParsedEffect* added = *effect;
  bool sem = semantic_trace_on();
  if (sem) {
    s.trace_end_line();
    trace_pointer_line("ADDEFF: Current effect ptr = *efa    = ", added);
    trace_pointer_line("ADDEFF: Head ptr           = *efhead = ", chain->head);
    trace_pointer_line("ADDEFF: Tail ptr           = *eftail = ", chain->tail);
    trace_line("ADDEFF: Search the effect chain:", 0);
  }

  *count = 1;
  ParsedEffect* match = chain->head;
  // The loop leaves in *count the 1-based position of the match. With three effects on the chain,
  // a match at the second gives 2, and no match gives 4, one past the last.
  for (; match != nullptr; match = match->next) {
    if (sem) {
      s.trace_end_line();
      write_effect_dump(match);
    }
    if (compare_parsed_effects(match, added) == 0) break;
    *count += 1;
  }

  if (match == nullptr) {
    if (*count >= kListLimit) {
      effect_message_integer(msg::kTooManyEffects, kListLimit);
      end_parse_step(kStatusAfterError);
    }
    if (sem) {
      trace_line("    New effect -- add it to the effect chain", 5);
      write_effect_dump(added);
    }
    // Statement type 1 may only name effects that are on the chain already. An effect without
    // codes is exempt and goes on to the checks below.
    if (statement_type == 1 && effect_code_count(added) > 0) {
      const StatementNode* statement = context->current_statement;
      const std::string_view keyword(statement->keyword, std::strlen(statement->keyword));
      // The message takes the effect's display name, so it has to be issued before the effect is
      // freed.
      issue_texts_message(kEffectCatalog, msg::kEffectNotInModel, {effect_display_name(added), keyword, keyword});
      OptionSlot* continuous = continuous_variable_slot();
      // Classifying the variables of this effect may have appended new ones to the continuous
      // list. Going back to the count saved by action 7 removes them again, so a rejected effect
      // leaves no variables behind.
      if (continuous != nullptr && continuous->given) continuous->count = frame->saved_continuous_count;
      free_parsed_effect(added);
      *effect = nullptr;
      *found = nullptr;
      set_parse_status(kStatusParseFailed);
      return -1;
    }
  }

  // This check comes before the return for duplicates, so an equal effect on the chain does not
  // excuse a continuous variable here. An EFFECT statement anywhere in the step turns the check
  // off.
  if (frame->statement_subtype != 0 && added->continuous.count > 0 && added->kind == 0 &&
      !step_has_effect_statement(context)) {
    const char* name = nullptr;
    std::int32_t length = 0;
    const StatementNode* statement = context->current_statement;
    const bool repeated = statement != nullptr && std::strlen(statement->keyword) == 8 &&
                          parse_services().compare_names(statement->keyword, 8, "REPEATED", 8) == 0;
    // Only the first continuous variable is named in the message, and "?" stands in when its name
    // cannot be found.
    if (effect_code_name(added->continuous.codes[0], kListContinuous, &name, &length)) {
      if (repeated) {
        // A covariate of the model cannot also be the REPEATED index: the index needs a copy.
        const std::string_view variable(name, static_cast<std::size_t>(length));
        issue_texts_message(kEffectCatalog, msg::kRepeatedEffectContinuous, {variable, variable});
      } else {
        effect_message_text(msg::kContinuousNotAllowed, name, length);
      }
    } else {
      effect_message_text(msg::kContinuousNotAllowed, "?", 1);
    }
    free_parsed_effect(added);
    *effect = nullptr;
    *found = nullptr;
    set_parse_status(kStatusParseFailed);
    frame->bar_list = EffectList{nullptr, nullptr};
    return -1;
  }

  if (match != nullptr) {
    if (sem) {
      s.trace_text("Duplicate", 9, 5);
      s.trace_end_line();
      s.trace_end_line();
      write_effect_dump(match);
    }
    *found = match;
    return 0;
  }

  // A limit of 0 means no limit. With a limit of 2, an effect with three codes is not linked; 0
  // with a null *found tells the caller that it still owns the effect and has nothing to append to
  // the statement.
  if (frame->at_limit != 0 && effect_code_count(added) > frame->at_limit) {
    *found = nullptr;
    return 0;
  }

  if (chain->tail == nullptr) {
    chain->head = added;
  } else {
    chain->tail->next = added;
  }
  chain->tail = added;
  // end_operand uses the same link for its operand list, so a leftover value here would tie
  // foreign effects to the end of the chain.
  added->next = nullptr;
  *count += 1;
  *found = added;
  return 1;
}

void append_statement_effect(StatementNode* statement, int slot_index, ParsedEffect* effect) {
  const EffectParseServices& s = parse_services();
  OptionSlot& slot = statement->options[slot_index];
  std::int32_t count = slot.given ? slot.count : 0;
  auto** entries = static_cast<ParsedEffect**>(slot.items);
  static constexpr struct {
    const char* name;
    size_t bytes;
  } kRepeatingStatements[] = {{"CONTRAST", 8}, {"ESTIMATE", 8}, {"SLICE", 5}, {"RESTRICT", 8}, {"TEST", 4}};
  bool repeats = false;
  // The comparison covers only the length of each table name, so a keyword that merely starts with
  // one of them counts as repeating too.
  for (const auto& r : kRepeatingStatements)
    if (std::strncmp(statement->keyword, r.name, r.bytes) == 0) repeats = true;
  // Comparing pointers is enough to find a repeat, because add_effect_to_chain hands back the
  // chain's own object for an equal effect.
  if (!repeats) {
    for (std::int32_t i = 0; i < count; ++i)
      if (entries[i] == effect) return;
  }
  if (count == kListLimit) {
    effect_message_integer(msg::kTooManyEffects, kListLimit);
    end_parse_step(kStatusAfterError);
  }
  // The slot's capacity word sits at +12, inside the 8-byte value cell.
  std::int32_t capacity = 0;
  std::memcpy(&capacity, reinterpret_cast<const char*>(&slot) + 12, 4);
  // The words of a slot that was not given are not used: capacity and pointer start from zero, and
  // the test below then allocates a new array.
  if (!slot.given) capacity = 0, entries = nullptr;
  if (count + 1 > capacity) {
    // Room grows from 10 entries to 20, 40 and so on, so the array is moved only when a doubling
    // is due. Each entry is an 8-byte pointer.
    capacity = capacity == 0 ? 10 : capacity * 2;
    entries = static_cast<ParsedEffect**>(
        s.reallocate(entries, static_cast<std::int64_t>(capacity) * 8));
    slot.items = entries;
  }
  entries[count] = effect;
  slot.given = 1;
  slot.count = count + 1;
  std::memcpy(reinterpret_cast<char*>(&slot) + 12, &capacity, 4);
}
