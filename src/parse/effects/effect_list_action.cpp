// effect_list_action and what it needs: collection of the EFFECT statement names, name
// resolution, variable classification (registering continuous variables in slot 1 of the
// procedure statement) and actions 0-14 of the effect-list grammar.
#include "parse/effects/effect_list_action.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "host/step_codes.h"
#include "numeric/int_conversion.h"
#include "parse/effects/effect_chain.h"
#include "parse/effects/effect_naming.h"
#include "parse/effects/misplaced_words.h"
#include "parse/effects/parse_services.h"
#include "parse/effects/term_expansion.h"
#include "parse/text_utils.h"
#include "host/message_names.h"
#include "parse/statement_names.h"

using qor::abi::ParserActionRecord;
using qor::abi::ParserToken;

namespace {

// Turns the numbered actions of the effect-list grammar into parsed effects. Each variable token
// is resolved to a number, classified into a list and a code within that list, and added to the
// frame's current effect. A lone effect then goes to the chain and the statement's list, while the
// operands of a longer term gather in the bar list until end_effect_term takes over. All steps
// share the frame and the context's parse status: once that status is nonzero, later actions do
// nothing. EFFECT statement names are collected before the first action runs, since name
// resolution depends on them.
constexpr std::int32_t kTokenTextLimit = 32;

// A name, quoted string or name literal may begin with the same character, so the symbol is
// checked too; only a real operator or punctuation token counts.
bool is_special(const ParserToken* token, char c) {
  if (token == nullptr || token->length < 1 || token->text[0] != c) return false;
  return token->symbol != qor::abi::kTokName && token->symbol != qor::abi::kTokQuoted &&
         token->symbol != qor::abi::kTokNameLiteral;
}

// The token after `token`, looking past a statement-ending ";". The ";" stays in the
// stream: taking it away would join the next statement to this one.
const ParserToken* look_ahead(void* parser, const ParserToken* token) {
  const EffectParseServices& s = parse_services();
  const ParserToken* next = s.next_token(parser, token);
  if (is_special(next, ';')) next = s.next_token(parser, next);
  return next;
}

// Position is compared instead of address, because a token saved by keep_token is a copy with an
// address of its own.
bool same_place(const ParserToken* a, const ParserToken* b) {
  return a != nullptr && b != nullptr && a->line == b->line && a->column == b->column;
}

// A copy of a token that outlives the parser's look-ahead record; null for no token (the
// end of the step's text).
const ParserToken* keep_token(const ParserToken* token) {
  if (token == nullptr) return nullptr;
  const EffectParseServices& s = parse_services();
  auto* copy = static_cast<ParserToken*>(s.allocate_zeroed(sizeof(ParserToken)));
  *copy = *token;
  // The record copied above still points at the parser's text, so the text gets a copy as well.
  // The extra zeroed byte ends it as a C string.
  char* text = static_cast<char*>(s.allocate_zeroed(token->length + 1));
  std::memcpy(text, token->text, static_cast<size_t>(token->length));
  copy->text = text;
  return copy;
}

// The match is exact and case-sensitive, unlike the prefix test in effect_chain.cpp, so EFFECTPLOT
// is not taken for EFFECT.
bool is_statement(const StatementNode* n, const char* keyword) { return std::strcmp(n->keyword, keyword) == 0; }

// Name of an EFFECT statement (first entry of its name list); false while unread.
bool effect_statement_name(const StatementNode* n, const char** name, std::int64_t* length) {
  constexpr int kName = statement_names::effect::kSlotName;
  if (n->options == nullptr || n->slot_count <= kName || !n->options[kName].given || n->options[kName].count < 1) return false;
  return get_list_name(n->options[kName].items, 0, name, length) == 0;
}

void collect_effect_names(EffectListFrame* frame) {
  const EffectParseServices& s = parse_services();
  ParseContext* context = effect_parse_context();
  // The flag is set before any work, so a step without EFFECT statements is scanned only once. It
  // is taken back only when a name is still unread.
  frame->effect_names_collected = 1;
  std::int32_t count = 0;
  // The first pass counts the names and makes sure that all of them can be read; the second pass
  // relies on this and does not test the result again. Only EFFECT statements before the first
  // MODEL statement take part.
  for (const StatementNode* n = context->first_statement; n != nullptr && !is_statement(n, "MODEL"); n = n->next) {
    if (!is_statement(n, "EFFECT")) continue;
    const char* name;
    std::int64_t length;
    if (!effect_statement_name(n, &name, &length)) {
      // Clearing the flag makes the next action collect again, when the name may have been read.
      // Nothing has been allocated at this point.
      frame->effect_names_collected = 0;
      return;
    }
    ++count;
  }
  if (count == 0) return;
  frame->effect_names = static_cast<char**>(s.allocate_zeroed(static_cast<std::int64_t>(count) * 8));
  std::int32_t stored = 0;
  for (const StatementNode* n = context->first_statement; n != nullptr && !is_statement(n, "MODEL"); n = n->next) {
    if (!is_statement(n, "EFFECT")) continue;
    const char* name;
    std::int64_t length;
    effect_statement_name(n, &name, &length);
    std::int32_t number = 0;
    // resolve_effect_name tries variables first, so an effect with the name of a variable could
    // not be reached. Such a name is an error here.
    if (context->lookup_data_set != nullptr && s.find_variable(context->lookup_data_set, name, length, &number)) {
      effect_message_text(msg::kEffectNameIsVariable, name, length);
      set_parse_status(kStatusParseFailed);
      return;
    }
    for (std::int32_t i = 0; i < stored; ++i) {
      std::int64_t other = static_cast<std::int64_t>(std::strlen(frame->effect_names[i]));
      if (other == length && s.compare_names(frame->effect_names[i], other, name, length) == 0) {
        effect_message_text(msg::kEffectNameTwice, name, length);
        set_parse_status(kStatusParseFailed);
        return;
      }
    }
    char* copy = static_cast<char*>(s.allocate_zeroed(length + 1));
    std::memcpy(copy, name, static_cast<size_t>(length));
    frame->effect_names[stored++] = copy;
    // The count follows each stored name, so after an early return for a bad name it covers only
    // entries that are filled.
    frame->effect_name_count = stored;
  }
}

// The operator counts and the at limit belong to one term. Callers clear them while the bar list
// is still empty, so one term's values do not carry over to the next.
void reset_term_counters(EffectListFrame* frame) {
  std::memset(frame->counters, 0, sizeof frame->counters);
  frame->at_limit = 0;
}

void drop_current_effect(EffectListFrame* frame) {
  free_parsed_effect(frame->current);
  frame->current = nullptr;
}

void read_crossing_variable(void* parser, const ParserToken* token, EffectListFrame* frame) {
  ParseContext* context = effect_parse_context();
  const ParserToken* next = look_ahead(parser, token);
  std::int32_t variable = 0;
  int effect_name_flag = 0;
  // A following ":" makes the token a prefix that stands for several variables, such as x: for x1,
  // x2 and x3.
  if (is_special(next, ':')) {
    frame->prefix_token = keep_token(token);
    bool operators = false;
    for (int k = kOperatorBar; k <= kOperatorCharacterRange; ++k) operators |= frame->counters[k] > 0;
    // The counters cover the operators from bar to character range. A star just before the token
    // is recognised by place: in a*x: reading a saves the position of x, and reading x finds
    // itself there.
    if (operators || same_place(token, frame->token_after_star)) {
      effect_message(msg::kPrefixListAfterOperator);
      set_parse_status(kStatusParseFailed);
      drop_current_effect(frame);
      return;
    }
    std::vector<std::int32_t> numbers;
    if (!expand_prefix_token(token, &numbers) || numbers.empty()) {
      // A status already set by the expansion is kept; the general failure is used only when there
      // is none.
      set_parse_status(context->parse_status != 0 ? context->parse_status : kStatusParseFailed);
      drop_current_effect(frame);
      return;
    }
    // Only the first variable of the expansion goes into the current effect here.
    variable = numbers.front();
  } else {
    variable = resolve_token_variable(token, &effect_name_flag);
  }
  // An unresolved name comes back as 0 with the status set. Stopping here keeps that 0 from being
  // classified and registered as a continuous variable.
  if (context->parse_status != 0) {
    drop_current_effect(frame);
    return;
  }
  std::int32_t code = 0;
  int list_type = classify_effect_variable(variable, &code, effect_name_flag);
  next = look_ahead(parser, token);
  if (is_special(next, '*')) {
    // The token after the star is copied, since it must still be there for comparison when the
    // next variable is read.
    frame->token_after_star = keep_token(look_ahead(parser, next));
  } else {
    frame->token_after_star = nullptr;
  }
  add_variable_to_effect(code, frame->current, list_type);
}

void read_nesting_variable(const ParserToken* token, EffectListFrame* frame) {
  ParseContext* context = effect_parse_context();
  int effect_name_flag = 0;
  std::int32_t variable = resolve_token_variable(token, &effect_name_flag);
  // Numbers below -1 are refused inside parentheses. The message shows at most the first 32 bytes
  // of the token.
  if (variable < -1) {
    std::int32_t length = token->length > kTokenTextLimit ? kTokenTextLimit : token->length;
    effect_message_text(msg::kConstructedInParentheses, token->text, length);
    set_parse_status(kStatusParseFailed);
  }
  if (context->parse_status != 0) return;
  std::int32_t code = 0;
  int list_type = classify_effect_variable(variable, &code, effect_name_flag);
  frame->current->status = code;
  // classify_effect_variable files a variable in neither list as continuous, so this test also
  // catches variables that were never named as class variables.
  if (list_type == kListContinuous) {
    effect_message(msg::kNestingNotClass);
    set_parse_status(kStatusParseFailed);
    return;
  }
  // Whatever list the classification gave, a variable in parentheses is filed as nested.
  add_variable_to_effect(code, frame->current, kListNested);
}

void end_lone_effect(EffectListFrame* frame) {
  ParseContext* context = effect_parse_context();
  ParsedEffect* found = nullptr;
  ParsedEffect* effect = frame->current;
  // The local pointer lets add_effect_to_chain clear it on rejection. Afterwards the effect
  // belongs to the chain, has been freed, or is freed just below, so the frame gives up its
  // pointer in each case.
  int r = add_effect_to_chain(&effect, &frame->chain, &found, &frame->effect_count, frame->statement_type);
  frame->current = nullptr;
  if (r < 0) return;
  // For a duplicate, the new copy is freed and the chain's effect goes into the statement's list.
  // For an effect over the at limit, found is null and nothing is appended.
  if (r == 0) free_parsed_effect(effect);
  if (r == 1) build_parsed_effect_name(effect);
  if (found != nullptr) append_statement_effect(context->current_statement, context->effect_slot, found);
}

void end_operand(EffectListFrame* frame) {
  // An empty bar list means that this is the first operand of a term, so counting of operators and
  // the at limit start over here.
  if (frame->bar_list.head == nullptr) reset_term_counters(frame);
  ParsedEffect* effect = frame->current;
  if (effect == nullptr) return;
  effect->next = nullptr;
  if (frame->bar_list.tail == nullptr) {
    frame->bar_list.head = effect;
  } else {
    frame->bar_list.tail->next = effect;
  }
  // Ownership moves from the frame's current effect to the bar list, which keeps the operands in
  // the order written.
  frame->bar_list.tail = effect;
  if (semantic_trace_on()) {
    parse_services().trace_end_line();
    write_effect_dump(effect);
  }
  frame->current = nullptr;
}

// Upper case is needed because report_unknown_name compares the result with its word tables by
// plain equality.
std::string upper_word(const char* name, std::int64_t length) {
  std::string word(name, static_cast<std::size_t>(length));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// "Variable X not found", or, when X is a statement's name or an option of the statement
// being read, the same with what is likely missing.
// Edits (a letter added, dropped, changed, or two neighbours swapped) between two names,
// letter case aside.
std::size_t name_distance(std::string_view a, std::string_view b) {
  // Cell d[i][j] holds the distance between the first i letters of a and the first j letters of b.
  // Row 0 and column 0 are the cost of adding or dropping all letters.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  auto same = [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  };
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      // Two swapped neighbours count as one edit. For AGE and AEG the last cell takes d[1][1] + 1
      // = 1, where two changed letters would cost 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The one variable of the data set whose name is nearest `name` (one edit for names of up to
// four letters, two for longer ones); empty when none is that near or two are equally near.
std::string nearest_variable(const ParseContext* context, std::string_view name) {
  if (context == nullptr || context->lookup_data_set == nullptr) return std::string();
  // The starting value is the largest distance allowed. A first candidate exactly at that distance
  // is accepted because found is still empty.
  std::size_t best = name.size() <= 4 ? 1 : 2;
  std::string found;
  bool tie = false;
  const char* text = nullptr;
  std::int32_t length = 0, type = 0;
  // Variables are numbered from 1, and the loop ends at the first number for which variable_info
  // returns false.
  for (std::int32_t number = 1; parse_services().variable_info(context->lookup_data_set, number, &text, &length, &type); ++number) {
    const std::string_view candidate(text, static_cast<std::size_t>(length));
    const std::size_t d = name_distance(name, candidate);
    if (d < best || (d == best && found.empty())) {
      best = d;
      found = std::string(candidate);
      tie = false;
    } else if (d == best && candidate != found) {
      // For DOS, both DOSE and DOG are one edit away, so neither is suggested. A nearer name found
      // later clears the tie.
      tie = true;
    }
  }
  return tie ? std::string() : found;
}

// One message is issued, from the most specific to the most general: an option of the current
// statement, a statement word, a near variable name, then plain "not found". The first two compare
// the upper-case word, while the messages show the name as written.
void report_unknown_name(const ParseContext* context, const char* name, std::int64_t length) {
  const std::string word = upper_word(name, length);
  const std::string_view shown(name, static_cast<std::size_t>(length));
  std::string statement;
  if (context != nullptr && context->current_statement != nullptr) {
    const char* keyword = context->current_statement->keyword;
    // The length is bounded by the size of the keyword field, so a keyword that fills it without a
    // terminating zero is still read correctly.
    statement = upper_word(keyword, static_cast<std::int64_t>(strnlen(keyword, sizeof context->current_statement->keyword)));
    // Both spellings share the table entry of LSMEANS.
    if (statement == "LSMEAN") statement = "LSMEANS";
  }
  for (const misplaced_words::StatementOptions& s : misplaced_words::kStatementOptions) {
    if (s.statement != statement) continue;
    for (std::string_view option : s.options) {
      if (option == word) {
        issue_texts_message(kEffectCatalog, msg::kVariableNotFoundOption, {shown, word, statement, word});
        return;
      }
    }
  }
  for (std::string_view w : misplaced_words::kStatementWords) {
    if (w == word) {
      issue_texts_message(kEffectCatalog, msg::kVariableNotFoundStatement, {shown, word});
      return;
    }
  }
  if (const std::string near = nearest_variable(context, shown); !near.empty()) {
    issue_texts_message(kEffectCatalog, msg::kVariableNotFoundNear, {shown, near});
    return;
  }
  effect_message_text(msg::kVariableNotFound, name, length);
}

void refuse_after_effects(EffectListFrame* frame, const char* statement) {
  // Effects on the chain already hold the list and code that their variables had when they were
  // read. A statement that changes how names are classified must therefore come before the first
  // effect.
  if (frame->chain.head == nullptr) return;
  effect_message_text(msg::kStatementAfterEffects, statement, static_cast<std::int64_t>(std::strlen(statement)));
  set_parse_status(kStatusParseFailed);
}

}  // namespace

std::int32_t resolve_effect_name(const char* name, std::int64_t length, int* effect_name_flag) {
  const EffectParseServices& s = parse_services();
  ParseContext* context = effect_parse_context();
  EffectListFrame* frame = frame_of(context);
  *effect_name_flag = 0;
  // A variable of the data set wins over an EFFECT name. Its number is returned with the flag left
  // at 0.
  if (context->lookup_data_set != nullptr) {
    std::int32_t number = 0;
    if (s.find_variable(context->lookup_data_set, name, length, &number)) return number;
  }
  std::int64_t trimmed = trimmed_length(name, length);
  for (std::int32_t i = 0; frame != nullptr && i < frame->effect_name_count; ++i) {
    const char* entry = frame->effect_names[i];
    std::int64_t entry_length = static_cast<std::int64_t>(std::strlen(entry));
    // Names of equal length are compared as they are. Otherwise trailing blanks are ignored on
    // both sides, so a stored "SPL" matches "SPL  ".
    bool match = entry_length == length
                     ? s.compare_names(entry, entry_length, name, length) == 0
                     : trimmed_length(entry, entry_length) == trimmed &&
                           s.compare_names(entry, trimmed, name, trimmed) == 0;
    if (match) {
      *effect_name_flag = 1;
      // EFFECT names count downwards from kEffectCodeBase: the first name gets the base, the
      // second the base minus 1. The flag tells the caller that this is not a variable number.
      return -i + kEffectCodeBase;
    }
  }
  report_unknown_name(context, name, length);
  set_parse_status(kStatusParseFailed);
  // The 0 is no usable result by itself; callers have to look at the parse status before they go
  // on.
  return 0;
}

std::int32_t resolve_token_variable(const ParserToken* token, int* effect_name_flag) {
  return resolve_effect_name(token->text, token->length, effect_name_flag);
}

int classify_effect_variable(std::int32_t v, std::int32_t* code, int effect_name_flag) {
  *code = v;
  // The flag is tested before the sign, so a negative code of an EFFECT name is not taken for
  // another negative number. In both cases the code stays as it came.
  if (effect_name_flag == 1) return kListEffectName;
  if (v < 0) return kListNegative;
  OptionSlot* continuous = continuous_variable_slot();
  // For variables, the code is the 0-based place in the list and not the variable number: with
  // class variables 5 and 2, variable 2 gets code 1.
  for (std::int32_t i = 0; i < slot_count(continuous); ++i) {
    if (slot_numbers(continuous)[i] == v) {
      *code = i;
      return kListContinuous;
    }
  }
  const OptionSlot* classes = class_variable_slot();
  for (std::int32_t i = 0; i < slot_count(classes); ++i) {
    if (slot_numbers(classes)[i] == v) {
      *code = i;
      return kListCrossed;
    }
  }
  if (continuous == nullptr) {
    end_parse_step(kStatusParseFailed);
  }
  // A variable in neither list is registered as continuous. Its code is the count before the
  // append: with two continuous variables present, the new one gets code 2.
  std::int32_t before = slot_count(continuous);
  if (!continuous->given) continuous->count = 0;
  continuous->given = 3;
  continuous->reserved[0] = 11;
  // The slot grows by one 4-byte variable number. A result of -1 ends the step as a parse failure,
  // any other negative one as out of memory.
  std::int32_t r = parse_services().list_append(continuous, &v, 4);
  if (r < 0) end_parse_step(r == -1 ? kStatusParseFailed : kOutOfMemory);
  *code = before;
  return kListContinuous;
}

void effect_list_action(void* parser, const ParserToken* token, const ParserActionRecord* action) {
  ParseContext* context = effect_parse_context();
  // After the first error the remaining actions are skipped, so one mistake does not set off a row
  // of further messages.
  if (context == nullptr || context->parse_status != 0 || context->frame == nullptr) return;
  EffectListFrame* frame = frame_of(context);
  if (!frame->effect_names_collected) {
    collect_effect_names(frame);
    if (context->parse_status != 0) return;
  }
  frame->current_action = action->number;
  switch (action->number) {
    case 0:
      frame->current = alloc_named_parsed_effect(frame->name_limit);
      break;
    case 1:
      // The grammar may reach a variable without action 0 before it, so the effect is created here
      // when there is none.
      if (frame->current == nullptr) frame->current = alloc_named_parsed_effect(frame->name_limit);
      read_crossing_variable(parser, token, frame);
      break;
    case 2:
      if (frame->current != nullptr) read_nesting_variable(token, frame);
      break;
    case 4:
      if (frame->current != nullptr) end_lone_effect(frame);
      break;
    case 5:
      end_operand(frame);
      break;
    case 6:
      end_effect_term();
      break;
    case 7: {
      frame->statement_type = action->argument;
      // Remembers how many continuous variables there were before this statement's effects, so
      // that add_effect_to_chain can undo the ones a rejected effect added.
      frame->saved_continuous_count = slot_count(continuous_variable_slot());
      break;
    }
    case 8:
      frame->statement_subtype = action->argument;
      break;
    case 10:
      // An operator that arrives before any operand is in the bar list starts from cleared
      // counters. Arguments outside the counter array are ignored.
      if (frame->bar_list.head == nullptr) reset_term_counters(frame);
      if (action->argument >= 0 && action->argument < kOperatorCount) frame->counters[action->argument] += 1;
      break;
    case 11:
      refuse_after_effects(frame, "CLASS");
      break;
    case 12: {
      // The number after the at sign arrives as a double and is limited to the 32-bit range;
      // without a token the limit is 0, which means none.
      frame->at_limit = saturate_to_int32(token != nullptr ? token->value : 0.0);
      bool any = false;
      for (int k = 0; k < kOperatorCount; ++k) any |= frame->counters[k] != 0;
      // The limit only makes sense for a term with counted operators. Without them a message is
      // issued, the limit is cleared and parsing goes on.
      if (!any) {
        effect_message(msg::kAtOperatorIgnored);
        frame->at_limit = 0;
      }
      break;
    }
    case 14:
      refuse_after_effects(frame, "EFFECT");
      break;
    // Numbers without a case, such as 3, 9 and 13, change nothing except the current action
    // recorded in the frame.
    default:
      break;
  }
}
