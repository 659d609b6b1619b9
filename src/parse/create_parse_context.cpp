// create_parse_context: the step's 400-byte parse context from the secondary allocator,
// linked into the host procedure context, with the host's parser settings and the SYN/SEM
// trace switches read from the DEBUG setting (any case, anywhere in the text), and the warning
// for the words of that setting that switch nothing on.
#include <cctype>
#include <cstring>
#include <string>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/message_names.h"
#include "host/step_codes.h"
#include "parse/parse_setup.h"
#include "parse/text_utils.h"

namespace {

constexpr std::int64_t kWorkBufferBytes = 200;

// Upper-cases `n` bytes in place: through the host when a collation is active, else with
// the interface record's case table.
void upcase_text(char* text, std::int64_t n) {
  HostInterface* hi = module_interface();
  if (hi->collation != nullptr && hi->collation->active != nullptr) {
    host_upcase_buffer(text, n, text);
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) text[i] = static_cast<char>(hi->upcase_table[static_cast<unsigned char>(text[i])]);
}

}  // namespace

qor::abi::ParseContext* current_parse_context() {
  HostProcedureContext* procedure = host_procedure_context();
  return procedure != nullptr ? static_cast<qor::abi::ParseContext*>(procedure->parse_context) : nullptr;
}

void create_parse_context() {
  HostInterface* hi = module_interface();
  auto* ctx = static_cast<qor::abi::ParseContext*>(
      pool_alloc(hi->secondary_allocator, sizeof(qor::abi::ParseContext), kAllocTaggedZeroedNeverNull));
  HostProcedureContext* procedure = host_procedure_context();
  procedure->parse_context = ctx;
  void* session = host_session_record()->session_handle;
  host_attach_parse_context(session, procedure);
  host_parser_query(session, &ctx->parser_query);
  ctx->env_first = host_parse_env_first(0);
  ctx->env_second = host_parse_env_second(0);
  ctx->env_third = host_parse_env_third(0);
  host_parser_setting(0, -2);

  char work[kWorkBufferBytes + 1];
  const char* debug = host_get_setting_text("DEBUG", work);
  if (debug == nullptr) return;
  std::int64_t n = string_length(debug);
  if (n == 0 || all_bytes_equal(' ', debug, n)) return;
  char* copy = work;
  if (n > kWorkBufferBytes) copy = static_cast<char*>(pool_alloc(hi->secondary_allocator, static_cast<std::int32_t>(n), kAllocTaggedZeroedNeverNull));
  std::memmove(copy, debug, static_cast<size_t>(n));
  upcase_text(copy, n);
  ctx->trace_syntax = find_substring(copy, n, "SYN", 3) >= 0 ? 1 : 0;
  ctx->trace_semantic = find_substring(copy, n, "SEM", 3) >= 0 ? 1 : 0;
  if (copy != work) host_free(hi->secondary_allocator, copy, -1, 4);
}

void warn_unknown_debug_words(StepStatus& status) {
  char work[kWorkBufferBytes + 1];
  const char* debug = host_get_setting_text("DEBUG", work);
  if (debug == nullptr) return;
  const std::int64_t n = string_length(debug);
  std::string text(debug, static_cast<std::size_t>(n));
  upcase_text(text.data(), n);
  // A word is a run of letters, digits and underscores; one that holds SYN or SEM switches a
  // trace on.
  for (std::size_t i = 0; i < text.size();) {
    const auto word_character = [&](std::size_t k) {
      return std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_';
    };
    if (!word_character(i)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_character(end)) ++end;
    const std::string word = text.substr(i, end - i);
    if (word.find("SYN") == std::string::npos && word.find("SEM") == std::string::npos) {
      host_issue_message(kCatalog, msg::kUnknownDebugWord, static_cast<int>(end - i), debug + i);
      raise_step_status(status, kStatusWarning);
    }
    i = end;
  }
}
