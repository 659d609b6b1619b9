// End of a term (effect-list action 6): bar terms become every crossing of their operands
// in the order A, B, A*B, D, A*D, B*D, A*B*D; ranges, prefix lists and _NUMERIC_ /
// _CHARACTER_ become one effect per variable; character variables registered as
// continuous by the term are refused.
#include "parse/effects/term_expansion.h"

#include <cstring>

#include "parse/effects/effect_chain.h"
#include "parse/effects/effect_list_action.h"
#include "parse/effects/effect_naming.h"
#include "parse/effects/parse_services.h"
#include "host/step_codes.h"
#include "host/message_names.h"

using qor::abi::ParserToken;

namespace {

// Indexed by the same operator numbers as frame->counters, so the entries must stay in the order
// of the operator constants. The value is what expand_variable_list receives as its operation.
constexpr int kOperationCodes[kOperatorCount] = {0, 2, 3, 4, 5, 6, 7, 8};

// Unlinks the head and hands it to the caller, who then owns it. The tail is cleared with the last
// element so that an emptied list holds no stale pointer, and next is cleared so that the effect
// can join another list.
ParsedEffect* take_first(EffectList* list) {
  ParsedEffect* e = list->head;
  if (e == nullptr) return nullptr;
  list->head = e->next;
  if (list->head == nullptr) list->tail = nullptr;
  e->next = nullptr;
  return e;
}

void free_effect_list(EffectList* list) {
  while (ParsedEffect* e = take_first(list)) free_parsed_effect(e);
}

// Copies of E's five lists and kind into a new named effect.
ParsedEffect* copy_effect(const ParsedEffect* source, std::int32_t name_limit) {
  const EffectParseServices& s = parse_services();
  ParsedEffect* p = alloc_named_parsed_effect(name_limit);
  auto copy_list = [&](const CodeList& from, CodeList& to) {
    to = from;
    // The structure assignment also copied the source's buffer pointer. It is dropped at once,
    // because two effects sharing one buffer would both release it.
    to.codes = nullptr;
    if (from.capacity > 0) {
      // The buffer is sized by capacity rather than count, because add_variable_to_effect trusts
      // the copied capacity when it decides whether to grow.
      to.codes = static_cast<std::int32_t*>(s.reallocate(nullptr, static_cast<std::int64_t>(from.capacity) * 4));
      std::memcpy(to.codes, from.codes, static_cast<size_t>(from.count) * 4);
    }
  };
  copy_list(source->continuous, p->continuous);
  copy_list(source->crossed, p->crossed);
  copy_list(source->nested, p->nested);
  copy_list(source->nested_in, p->nested_in);
  p->kind = source->kind;
  return p;
}

bool crossed_meets_nested(const ParsedEffect* p) {
  std::int32_t i = 0, j = 0;
  const CodeList& a = p->crossed;
  const CodeList& b = p->nested;
  while (i < a.count && j < b.count) {
    if (a.codes[i] == b.codes[j]) return true;
    if (a.codes[i] < b.codes[j]) ++i; else ++j;
  }
  return false;
}

// CrossEffects: the product of E and B, or null when it is to be discarded.
ParsedEffect* cross_effects(const ParsedEffect* e, const ParsedEffect* b, std::int32_t name_limit) {
  // The product starts as a copy of e, and the codes of b are then inserted one at a time.
  // add_variable_to_effect does the sorting and settles repeats, so crossing A with A*B gives A*B,
  // while crossing a continuous x with x gives x twice.
  ParsedEffect* p = copy_effect(e, name_limit);
  for (std::int32_t i = 0; i < b->continuous.count; ++i) add_variable_to_effect(b->continuous.codes[i], p, kListContinuous);
  for (std::int32_t i = 0; i < b->crossed.count; ++i) add_variable_to_effect(b->crossed.codes[i], p, kListCrossed);
  for (std::int32_t i = 0; i < b->nested.count; ++i) add_variable_to_effect(b->nested.codes[i], p, kListNested);
  // A variable may not be both crossed and nested in one effect. With A as code 0 and B as code 1,
  // crossing A with B(A) gives crossed {0, 1} and nested {0}, so the product is dropped.
  if (p->status < 0 || crossed_meets_nested(p)) {
    if (semantic_trace_on()) {
      parse_services().trace_text("CrossEffects: discarded effect", 30, 5);
      parse_services().trace_end_line();
      parse_services().trace_end_line();
      write_effect_dump(p);
    }
    // Discarding is not an error: the parse status stays as it was, and AddBarEffects goes on with
    // the next product.
    free_parsed_effect(p);
    return nullptr;
  }
  return p;
}

void trace_found_name(const ParsedEffect* found) {
  if (!semantic_trace_on() || found == nullptr) return;
  parse_services().trace_text(found->name, found->name_length, 50);
  parse_services().trace_end_line();
}

// Operand code and variable number of a range endpoint: 1 continuous, 2 CLASS, 0 error.
int get_term_variable(const ParsedEffect* operand, const char** name, std::int32_t* length,
                      std::int32_t* number, std::int32_t* code) {
  ParseContext* context = effect_parse_context();
  // An endpoint has to be one variable, so an operand such as A*B is refused before its codes are
  // read.
  if (effect_code_count(operand) != 1) {
    effect_message(msg::kRangeEndNotVariable);
    set_parse_status(kStatusParseFailed);
    return 0;
  }
  int result = operand->continuous.count == 1 ? 1 : 2;
  *code = result == 1 ? operand->continuous.codes[0] : operand->crossed.codes[0];
  if (operand->nested.count == 1 || is_effect_code(*code)) {
    effect_message(msg::kRangeWithOperator);
    end_parse_step(kStatusParseFailed);
  }
  // A code is an index into the slot that matches its kind, and the slot's entry there is the
  // data-set variable number.
  const OptionSlot* list = result == 1 ? continuous_variable_slot() : class_variable_slot();
  *number = slot_numbers(list)[*code];
  std::int32_t type = 0;
  if (!parse_services().variable_info(context->lookup_data_set, *number, name, length, &type)) {
    *name = "";
    *length = 0;
  }
  return result;
}

// Parsing a continuous endpoint such as x1 in x1-x5 registered it as a continuous variable, though
// it served only to delimit the range. The registration is undone here unless another effect in
// the chain still uses the code. Under a RANDOM statement nothing is undone.
void unregister_range_endpoint(const ParsedEffect* endpoint, std::int32_t code, std::int32_t number) {
  EffectListFrame* frame = frame_of(effect_parse_context());
  if (frame->random_statement) return;
  for (const ParsedEffect* e = frame->chain.head; e != nullptr; e = e->next) {
    if (e == endpoint) continue;
    for (std::int32_t i = 0; i < e->continuous.count; ++i)
      if (e->continuous.codes[i] == code) return;
  }
  OptionSlot* continuous = continuous_variable_slot();
  for (std::int32_t i = 0; i < slot_count(continuous); ++i) {
    if (slot_numbers(continuous)[i] == number) {
      // Cutting the count at i drops this entry and also those registered after it.
      continuous->count = i;
      return;
    }
  }
}

// Returns 1 when the chain took the effect, 0 when the chain did not take it and the caller must
// free it, and -1 after an error.
int add_single_variable_effect(ParsedEffect* effect, std::int32_t number) {
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  ParsedEffect* found = nullptr;
  int r = add_effect_to_chain(&effect, &frame->chain, &found, &frame->effect_count, frame->statement_type);
  if (r < 0) return -1;
  if (r == 1) {
    const char* name = "";
    std::int32_t length = 0, type = 0;
    parse_services().variable_info(context->lookup_data_set, number, &name, &length, &type);
    // The effect arrives without a name buffer, so one is made to fit. The extra zero byte ends
    // the string, since memcpy copies only the characters.
    effect->name = static_cast<char*>(parse_services().allocate_zeroed(length + 1));
    std::memcpy(effect->name, name, static_cast<size_t>(length));
    effect->name_length = static_cast<std::uint32_t>(length);
  }
  // This runs for a result of 0 as well as 1, so a statement that names an effect already in the
  // chain still lists it.
  if (found != nullptr) append_statement_effect(context->current_statement, context->effect_slot, found);
  if (context->parse_status != 0) return -1;
  trace_found_name(found);
  return r;
}

// Variables of a range, prefix or special list; false after an error.
bool expand_list(int operation, const char* first, std::int32_t first_length, const char* second,
                 std::int32_t second_length, std::vector<std::int32_t>* numbers) {
  // Both failures leave a parse status behind, which expand_list_term relies on when it tests the
  // status at its end.
  ParseContext* context = effect_parse_context();
  if (context->lookup_data_set == nullptr) {
    effect_message(msg::kNoDataSetForList);
    set_parse_status(kStatusAfterError);
    return false;
  }
  if (!parse_services().expand_variable_list(context->lookup_data_set, operation, first, first_length, second,
                                             second_length, numbers)) {
    set_parse_status(kStatusParseFailed);
    return false;
  }
  return true;
}

// The prefix text of a token: a quoted name literal 'abc'n loses its quotes and letter.
void prefix_text(const ParserToken* token, const char** text, std::int32_t* length) {
  *text = token->text;
  *length = token->length;
  const char* t = token->text;
  std::int32_t n = token->length;
  // For 'abc'n the length is 6, t[4] is the closing quote and t[5] the letter, which leaves 3
  // characters starting at t + 1. The test n > 2 keeps both indexes inside the token, and a token
  // of another shape passes unchanged.
  if (n > 2 && (t[0] == '"' || t[0] == '\'') && t[n - 2] == t[0] && (t[n - 1] == 'n' || t[n - 1] == 'N')) {
    *text = t + 1;
    *length = n - 3;
  }
}

// Refuses character variables that the term registered as continuous.
bool check_character_variables() {
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  OptionSlot* continuous = continuous_variable_slot();
  // Entries below saved_continuous_count were there before the term and are not looked at again.
  // Type 2 marks a character variable.
  for (std::int32_t i = frame->saved_continuous_count; i < slot_count(continuous); ++i) {
    const char* name = "";
    std::int32_t length = 0, type = 0;
    if (parse_services().variable_info(context->lookup_data_set, slot_numbers(continuous)[i], &name, &length, &type) &&
        type == 2) {
      refuse_character_variable(context->lookup_data_set, slot_numbers(continuous)[i], kEffectCatalog,
                                msg::kCharacterNotClass, msg::kCharacterNotClassAtLine);
      // Going back to the saved count removes everything the term registered, not just the refused
      // variable.
      continuous->count = frame->saved_continuous_count;
      set_parse_status(kStatusParseFailed);
      return false;
    }
  }
  return true;
}

void reset_term(EffectListFrame* frame) {
  std::memset(frame->counters, 0, sizeof frame->counters);
  frame->at_limit = 0;
}

// Pass named as true when AddBarEffects will handle the effect, since build_parsed_effect_name
// runs on it there. Pass false for add_single_variable_effect, which allocates the name itself and
// would replace a buffer made here.
ParsedEffect* new_variable_effect(std::int32_t number, bool named) {
  EffectListFrame* frame = frame_of(effect_parse_context());
  ParsedEffect* effect = named ? alloc_named_parsed_effect(frame->name_limit) : alloc_parsed_effect();
  std::int32_t code = 0;
  // The call supplies both the code and the list it belongs in, so it has to come before the
  // insertion.
  int list_type = classify_effect_variable(number, &code, 0);
  add_variable_to_effect(code, effect, list_type);
  return effect;
}

// The end of a term with one range, prefix or special operator.
bool expand_list_term(int k) {
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  const char* first = nullptr;
  const char* second = nullptr;
  std::int32_t first_length = 0, second_length = 0;
  // The range operators have consecutive numbers, and their endpoints are the first two operands
  // of the bar list.
  if (k >= kOperatorDash && k <= kOperatorCharacterRange) {
    ParsedEffect* a = take_first(&frame->bar_list);
    ParsedEffect* b = take_first(&frame->bar_list);
    if (a == nullptr || b == nullptr) {
      // Either pointer may be null here, which free_parsed_effect accepts.
      free_parsed_effect(a);
      free_parsed_effect(b);
      effect_message(msg::kRangeEndNotVariable);
      set_parse_status(kStatusParseFailed);
      return false;
    }
    std::int32_t number_a = 0, number_b = 0, code_a = 0, code_b = 0;
    int ra = get_term_variable(a, &first, &first_length, &number_a, &code_a);
    // A failed first endpoint skips the second, so the one test of rb covers both.
    int rb = ra == 0 ? 0 : get_term_variable(b, &second, &second_length, &number_b, &code_b);
    if (rb == 0) {
      free_parsed_effect(a);
      free_parsed_effect(b);
      free_effect_list(&frame->bar_list);
      return false;
    }
    // Only continuous endpoints, result 1, are unregistered; CLASS endpoints are left alone.
    if (ra == 1) unregister_range_endpoint(a, code_a, number_a);
    if (rb == 1) unregister_range_endpoint(b, code_b, number_b);
    free_parsed_effect(a);
    free_parsed_effect(b);
  } else if (k == kOperatorPrefix) {
    if (frame->prefix_token == nullptr) {
      effect_message(msg::kPrefixListAfterOperator);
      set_parse_status(kStatusParseFailed);
      return false;
    }
    prefix_text(frame->prefix_token, &first, &first_length);
    // The token is used once. Clearing it keeps a later term from expanding the same prefix again.
    frame->prefix_token = nullptr;
    free_effect_list(&frame->bar_list);
  }
  // For the special lists neither branch above ran, so both names are still null with length 0 and
  // the operation code alone selects the variables.
  std::vector<std::int32_t> numbers;
  bool ok = expand_list(kOperationCodes[k], first, first_length, second, second_length, &numbers);
  for (std::int32_t number : numbers) {
    if (!ok) break;
    if (k == kOperatorPrefix) {
      ParsedEffect* effect = new_variable_effect(number, true);
      // Each prefix variable goes through AddBarEffects as a bar list of one operand, which adds
      // it to the chain, names it and appends it to the statement.
      frame->bar_list = EffectList{effect, effect};
      if (AddBarEffects() < 0) return false;
    } else {
      ParsedEffect* effect = new_variable_effect(number, false);
      int r = add_single_variable_effect(effect, number);
      // Leaving the loop still reaches the clean-up below, and the status test there turns the
      // error into false.
      if (r == -1) break;
      if (r == 0) free_parsed_effect(effect);
    }
  }
  free_effect_list(&frame->bar_list);
  return context->parse_status == 0;
}

}  // namespace

// Works from the token alone and leaves the frame's bar list and prefix_token untouched.
bool expand_prefix_token(const ParserToken* token, std::vector<std::int32_t>* numbers) {
  const char* text = nullptr;
  std::int32_t length = 0;
  prefix_text(token, &text, &length);
  return expand_list(kOperationCodes[kOperatorPrefix], text, length, nullptr, 0, numbers);
}

int AddBarEffects() {
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  if (frame->bar_list.head == nullptr) {
    parse_services().diagnostic_note("AddBarEffects: barhead is null");
    effect_message(msg::kTermWithoutOperands);
    end_parse_step(kStatusAfterError);
  }
  // Crossings are first collected in a private list, where duplicates within the term are removed,
  // and only then moved to the frame's chain. Add_effect_to_chain returning 0 means the effect was
  // not taken and is still owned here.
  EffectList expansion{nullptr, nullptr};
  double expansion_count = 0;
  ParsedEffect* found = nullptr;
  ParsedEffect* first = take_first(&frame->bar_list);
  int r = add_effect_to_chain(&first, &expansion, &found, &expansion_count, 0);
  if (r < 0) return -1;
  if (r == 0) free_parsed_effect(first);
  while (ParsedEffect* b = take_first(&frame->bar_list)) {
    // The tail is noted before b is added, so the loop below crosses b only with earlier effects
    // and not with itself or with products appended meanwhile. For A|B|D, the step for D starts
    // from A, B, A*B with last at A*B, then appends D, A*D, B*D and A*B*D.
    ParsedEffect* last = expansion.tail;
    int rb = add_effect_to_chain(&b, &expansion, &found, &expansion_count, 0);
    if (rb < 0) return -1;
    if (last != nullptr) {
      for (ParsedEffect* e = expansion.head;; e = e->next) {
        ParsedEffect* p = cross_effects(e, b, frame->name_limit);
        if (p != nullptr) {
          int rp = add_effect_to_chain(&p, &expansion, &found, &expansion_count, 0);
          if (rp < 0) return -1;
          if (rp == 0) free_parsed_effect(p);
        }
        if (e == last) break;
      }
    }
    // Even when b duplicates an earlier effect it is needed for the crossings, so it is freed only
    // after them.
    if (rb == 0) free_parsed_effect(b);
  }
  frame->bar_list = EffectList{nullptr, nullptr};

  while (ParsedEffect* e = take_first(&expansion)) {
    ParsedEffect* added = e;
    int re = add_effect_to_chain(&added, &frame->chain, &found, &frame->effect_count, frame->statement_type);
    if (re < 0) {
      free_effect_list(&expansion);
      return -1;
    }
    // Only an effect new to the chain needs a name; otherwise e is about to be freed.
    if (re == 1) build_parsed_effect_name(e);
    if (found != nullptr) append_statement_effect(context->current_statement, context->effect_slot, found);
    // With a result of 1 the chain owns e, so only an effect that was not taken is freed before
    // leaving.
    if (context->parse_status != 0) {
      if (re == 0) free_parsed_effect(e);
      free_effect_list(&expansion);
      return -1;
    }
    trace_found_name(found);
    if (re == 0) free_parsed_effect(e);
  }
  return 0;
}

void end_effect_term() {
  EffectListFrame* frame = frame_of(effect_parse_context());
  int v = 0;
  for (int k = 0; k < kOperatorCount; ++k) v += frame->counters[k];
  // True when no operator but the bar occurred, including none at all: A|B|D has two bars and a
  // total of 2, and a lone A has 0 and 0. A single range gives a total of 1 with no bar and goes
  // to expand_list_term. A|x1-x5 gives a total of 2 with one bar and is refused.
  if (v == frame->counters[kOperatorBar]) {
    if (AddBarEffects() < 0) return;
  } else if (v != 1) {
    effect_message(msg::kRangeWithOperator);
    set_parse_status(kStatusParseFailed);
    free_effect_list(&frame->bar_list);
    return;
  } else {
    // The total is 1 and the bar counter is 0, so one other counter is set and the scan stops on
    // it.
    int k = kOperatorDash;
    while (frame->counters[k] == 0) ++k;
    if (!expand_list_term(k)) return;
  }
  if (!check_character_variables()) return;
  // Reached only after success; the error exits above leave the counters as they are.
  reset_term(frame);
}
