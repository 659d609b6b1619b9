// The host's parse services behind the effect-list parser: look-ahead, variable look-up
// and list expansion of the host parser, messages, step status, the trace and memory, all
// through the host operation table.
#include "parse/effects/parse_services.h"

#include <cstdlib>

#include <cstring>
#include <string>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "parse/text_utils.h"

namespace {

// Adapts the host's functions to the signatures and result conventions of the service table, for
// instance turning a zero status into true. The constant table of these adapters is the default,
// and g_services points at the table in use. The message and step-ending helpers at the end call
// through parse_services(), so an installed replacement receives their calls as well. They also
// build the argument layout that host_message unpacks, so the two must change together.
const qor::abi::ParserToken* host_token_after(void* parser, const qor::abi::ParserToken* token) {
  return static_cast<const qor::abi::ParserToken*>(host_next_token(parser, token, nullptr));
}
bool host_find(void* data_set, const char* name, std::int64_t length, std::int32_t* number) {
  return host_parser_find_variable(data_set, name, length, number) == 0;
}
bool host_variable(void* data_set, std::int32_t number, const char** name, std::int32_t* length, std::int32_t* type) {
  return host_parser_variable_info(data_set, number, name, length, type) == 0;
}
// The numbers are copied onto the end of `out`, which keeps what it held before. A count of zero
// succeeds and adds nothing; a negative count leaves `out` unchanged.
bool host_expand(void* data_set, int operation, const char* first, std::int32_t first_length, const char* second,
                 std::int32_t second_length, std::vector<std::int32_t>* out) {
  const std::int32_t* numbers = nullptr;
  std::int32_t count = host_expand_variable_list(data_set, operation, first, first_length, second, second_length, &numbers);
  if (count < 0) return false;
  out->insert(out->end(), numbers, numbers + count);
  return true;
}

// The host call yields the position of the new element, and the bytes are copied in afterwards.
// Success is reported as 0, not as that position.
std::int32_t host_list_append_element(qor::abi::OptionSlot* slot, const void* element, std::int32_t size) {
  std::int32_t index = host_list_append(slot, size);
  if (index < 0) return index;
  // The items pointer is read after the append, so an array moved by growth is still addressed
  // correctly. The index is widened before multiplying to keep the byte offset out of 32-bit
  // arithmetic.
  std::memcpy(static_cast<char*>(slot->items) + static_cast<std::int64_t>(index) * size, element,
              static_cast<size_t>(size));
  return 0;
}

int host_compare(const char* a, std::int64_t la, const char* b, std::int64_t lb) { return compare_names(a, la, b, lb, 0); }

// Spreads the argument array over the host's variadic call. A single argument is passed as an
// integer; larger counts are taken as (length, text) pairs, of which just the text entries at odd
// positions are read. Counts must be 0, 1, 2, 4, 6 or 8, since anything else falls into the last
// branch, which reads up to args[7].
void host_message(std::int32_t catalog, std::int32_t number, const MessageArgument* args, int count) {
  if (count == 0) {
    host_issue_message(catalog, number);
  } else if (count == 1) {
    host_issue_message(catalog, number, args[0].value);
  } else if (count == 2) {
    // The length is narrowed to int and goes before its text, so the text needs no terminator of
    // its own.
    host_issue_message(catalog, number, static_cast<int>(args[1].length), args[1].text);
  } else if (count == 4) {
    host_issue_message(catalog, number, static_cast<int>(args[1].length), args[1].text, static_cast<int>(args[3].length),
                       args[3].text);
  } else if (count == 6) {
    host_issue_message(catalog, number, static_cast<int>(args[1].length), args[1].text, static_cast<int>(args[3].length),
                       args[3].text, static_cast<int>(args[5].length), args[5].text);
  } else {
    host_issue_message(catalog, number, static_cast<int>(args[1].length), args[1].text, static_cast<int>(args[3].length),
                       args[3].text, static_cast<int>(args[5].length), args[5].text, static_cast<int>(args[7].length),
                       args[7].text);
  }
}

[[noreturn]] void host_end_step(std::int32_t status) {
  end_step(status);
}

// Passing the text as an argument to "%s" keeps percent signs inside it from being read as format
// directives.
void host_note(const char* text) { host_diagnostic_note("%s", text); }
void host_trace_text_at(const char* text, std::int64_t length, std::int32_t column) { host_trace_text(0, text, length, column); }
void host_trace_integer_at(std::int64_t value, std::int32_t width) { host_trace_integer(0, value, width, -1); }
void host_trace_line_end() { host_trace_end_line(0); }
void* host_allocate_zeroed(std::int64_t size) { return alloc_main_zeroed(size); }
void* host_grow(void* block, std::int64_t size) {
  return host_reallocate(module_interface()->main_allocator, block, -1, size, kAllocZeroedNeverNull);
}
void host_release(void* block) { host_free(module_interface()->main_allocator, block, -1, 4); }
double host_clock() { return host_time_seconds(); }
// The untyped request must point to a DataSetRequest, because it is cast without a check.
std::int32_t host_open_named_data_set(void* input_data_set, void* request) {
  return host_open_data_set(input_data_set, static_cast<DataSetRequest*>(request), 0);
}
void host_variable_count_for_reread(void* data_set, std::int32_t* count) { host_prepare_reread(data_set, count); }

bool host_variable_text(void* data_set, std::int32_t number, std::int64_t* line, const char** text, std::int32_t* length) {
  return host_parser_variable_text(data_set, number, line, text, length) == 0;
}

// Filled by position, so the order must follow the fields of EffectParseServices. A new service
// needs its adapter at the matching place.
const EffectParseServices kHostServices = {
    host_token_after, host_find, host_variable, host_expand, host_list_append_element, host_compare,
    host_message, host_end_step, host_note, host_trace_text_at, host_trace_integer_at,
    host_trace_line_end, host_allocate_zeroed, host_grow, host_release, host_clock,
    host_open_named_data_set, host_variable_count_for_reread, host_variable_text,
};

// Never null: installing null selects the host's table again, so callers use parse_services()
// without a test.
const EffectParseServices* g_services = &kHostServices;

}  // namespace

const EffectParseServices& parse_services() { return *g_services; }

// Keeps the pointer and copies nothing, so the table must live as long as it is installed. Passing
// the returned pointer to a later call puts the earlier table back.
const EffectParseServices* install_parse_services(const EffectParseServices* services) {
  const EffectParseServices* before = g_services;
  g_services = services != nullptr ? services : &kHostServices;
  return before;
}

void end_parse_step(std::int32_t status) {
  parse_services().end_step(status);
  std::abort();  // an installed routine returned: never go on with a step that was ended
}

// On false both outputs keep their old contents. On success `line` owns the decimal digits of the
// line number, while `text` is a view of characters owned by the service and must be used while
// they last.
bool first_text_value(void* data_set, std::int32_t variable, std::string* line, std::string_view* text) {
  const EffectParseServices& s = parse_services();
  std::int64_t at = 0;
  const char* value = nullptr;
  std::int32_t length = 0;
  // The variable_text entry may be null, as it is in a table that leaves out this last field, so
  // it is tested before the call.
  if (s.variable_text == nullptr || !s.variable_text(data_set, variable, &at, &value, &length)) return false;
  *line = std::to_string(at);
  *text = std::string_view(value, static_cast<std::size_t>(length));
  return true;
}

void refuse_character_variable(void* data_set, std::int32_t variable, std::int32_t catalog, std::int32_t number,
                               std::int32_t with_value) {
  const char* name = "";
  std::int32_t name_length = 0, type = 0;
  parse_services().variable_info(data_set, variable, &name, &name_length, &type);
  std::string line;
  std::string_view text;
  if (first_text_value(data_set, variable, &line, &text)) {
    // Three texts become six arguments, the count that host_message handles as three pairs. `line`
    // is a local string, so its characters stay valid throughout the call.
    issue_texts_message(catalog, with_value, {std::string_view(name, static_cast<std::size_t>(name_length)), line, text});
    return;
  }
  issue_text_message(catalog, number, name, name_length);
}

// Each text takes two entries: its size as an integer, then the text with the same length. Two
// texts fill args[0] to args[3] and give a count of 4.
void issue_texts_message(std::int32_t catalog, std::int32_t number, std::initializer_list<std::string_view> texts) {
  MessageArgument args[8];
  int count = 0;
  for (std::string_view t : texts) {
    // The array has room for four pairs; a fifth text and those after it are dropped.
    if (count == 8) break;
    args[count].kind = MessageArgument::kInteger;
    args[count].value = static_cast<std::int64_t>(t.size());
    args[count + 1].kind = MessageArgument::kText;
    args[count + 1].text = t.data();
    args[count + 1].length = static_cast<std::int64_t>(t.size());
    count += 2;
  }
  parse_services().issue_message(catalog, number, args, count);
}

// Same pair layout as issue_texts_message, but it takes a pointer and a length, and the count is
// fixed at 2.
void issue_text_message(std::int32_t catalog, std::int32_t number, const char* text, std::int64_t length) {
  MessageArgument args[2];
  args[0].kind = MessageArgument::kInteger;
  args[0].value = length;
  args[1].kind = MessageArgument::kText;
  args[1].text = text;
  args[1].length = length;
  parse_services().issue_message(catalog, number, args, 2);
}

// The count of 1 is what makes host_message pass `value` instead of looking for a text.
void issue_integer_message(std::int32_t catalog, std::int32_t number, std::int64_t value) {
  MessageArgument arg;
  arg.kind = MessageArgument::kInteger;
  arg.value = value;
  parse_services().issue_message(catalog, number, &arg, 1);
}
