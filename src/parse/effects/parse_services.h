// The services the effect-list parser and the statement readers take from the host parser
// and the host: look-ahead, variable look-up and list expansion on the look-up data set, list
// growth, messages, step status, the trace, memory and data sets. One table per process; the
// module installs the host's, tests install their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "qor/abi/parser.h"

// One argument of a message: a text with its length, or an integer.
struct MessageArgument {
  enum Kind { kNone, kText, kInteger } kind = kNone;
  const char* text = nullptr;
  std::int64_t length = 0;
  std::int64_t value = 0;
};

struct EffectParseServices {
  // The token after `token` in the statement being read; null at the end of the text.
  const qor::abi::ParserToken* (*next_token)(void* parser, const qor::abi::ParserToken* token);
  // Variable number of a name in the data set, in the numbering of the parser's variable
  // lists; false when there is none.
  bool (*find_variable)(void* data_set, const char* name, std::int64_t length, std::int32_t* number);
  // Name and type (1 numeric, 2 character) of variable `number`; false when none.
  bool (*variable_info)(void* data_set, std::int32_t number, const char** name,
                        std::int32_t* length, std::int32_t* type);
  // Appends the variable numbers (data-set order) that operation code 2-8 selects
  // between or by the texts (null when absent). False after the host's own message.
  bool (*expand_variable_list)(void* data_set, int operation, const char* first,
                               std::int32_t first_length, const char* second,
                               std::int32_t second_length, std::vector<std::int32_t>* out);
  // Appends one element of `size` bytes to a list slot; negative on failure.
  std::int32_t (*list_append)(qor::abi::OptionSlot* slot, const void* element, std::int32_t size);
  // 0 when two names are equal without regard to case.
  int (*compare_names)(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b);
  void (*issue_message)(std::int32_t catalog, std::int32_t number, const MessageArgument* args,
                        int count);
  // Ends the step with `status`; does not return (call it through end_parse_step).
  void (*end_step)(std::int32_t status);
  // Writes a diagnostic note.
  void (*diagnostic_note)(const char* text);
  // Trace: text at a column (0 continues the line), an integer at a width, end of line.
  void (*trace_text)(const char* text, std::int64_t length, std::int32_t column);
  void (*trace_integer)(std::int64_t value, std::int32_t width);
  void (*trace_end_line)();
  // Zero-filled memory, growth (new bytes not cleared) and release.
  void* (*allocate_zeroed)(std::int64_t size);
  void* (*reallocate)(void* block, std::int64_t size);
  void (*release)(void* block);
  // Seconds on the host clock.
  double (*clock_seconds)();
  // Opens the data set that a statement option names (its handle from the parser) for
  // reading against the input data set; 0 when opened, the opened data set then in the
  // request; kOpenNamesTheInput when it is the input data set itself, kOpenNamesAnOutput when
  // an output of the step names it (nothing written).
  // Another non-zero status when it cannot be opened (the host has written why).
  std::int32_t (*open_data_set)(void* input_data_set, void* request);
  // The number of variables of a data set that will be read again.
  void (*prepare_reread)(void* data_set, std::int32_t* variable_count);
  // A character variable: the line of the input file and the text of its first value that
  // is not a number; false when the host keeps none (null: never).
  bool (*variable_text)(void* data_set, std::int32_t number, std::int64_t* line, const char** text,
                        std::int32_t* length) = nullptr;
};

// The first value of character variable `variable` that is not a number: its line in the
// input file (as text) and its text; false when the host keeps none.
bool first_text_value(void* data_set, std::int32_t variable, std::string* line, std::string_view* text);

// A variable that must be numeric but is character: the message `number` of `catalog` names
// it; when the host knows the first value that is not a number, message `with_value` names
// that value and its line as well (arguments: name, line, value).
void refuse_character_variable(void* data_set, std::int32_t variable, std::int32_t catalog, std::int32_t number,
                               std::int32_t with_value);

// The installed table (the host's by default).
const EffectParseServices& parse_services();

// Issues a message whose arguments are one (length, text) pair, or one integer.
void issue_text_message(std::int32_t catalog, std::int32_t number, const char* text, std::int64_t length);
void issue_integer_message(std::int32_t catalog, std::int32_t number, std::int64_t value);
// Issues a message whose arguments are up to four texts, each a (length, text) pair.
void issue_texts_message(std::int32_t catalog, std::int32_t number, std::initializer_list<std::string_view> texts);

// Ends the step through the installed routine, which must not return.
[[noreturn]] void end_parse_step(std::int32_t status);
// Installs `services` (null restores the host's); returns the table in use before.
const EffectParseServices* install_parse_services(const EffectParseServices* services);
