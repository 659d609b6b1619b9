// Test wiring of the module's table host services to the active stand-in table system.
#include "module_host_bridge.h"

#include <cstdarg>
#include <string>

#include "output/table_host_services.h"
#include "qor/abi/table_system.h"
#include "qor/host/tables/table_host.h"

using qor::tables::active_table_system;

// The vector lives as long as the process, so statuses from one test are still there in the next
// unless a caller clears it through the reference.
std::vector<std::uint32_t>& reported_host_statuses() {
  static std::vector<std::uint32_t> statuses;
  return statuses;
}

std::int32_t host_open_table_session(void* session, std::int32_t flags) {
  return active_table_system()->open_session(static_cast<OutputSession*>(session), flags);
}

void* host_table_message_string(std::int32_t catalog, std::int32_t message) {
  return active_table_system()->make_message_string(catalog, message, 0, 0);
}

void* host_table_message_string_args(std::int32_t catalog, std::int32_t message, std::int64_t first,
                                     std::int64_t second) {
  return active_table_system()->make_message_string(catalog, message, first, second);
}

void* host_table_string(const char* text, std::int64_t length) {
  return active_table_system()->make_string(text, length);
}

void* host_table_formatted_string(const char* format, std::int32_t format_length, std::int64_t width,
                                  const void* value) {
  return active_table_system()->make_formatted_string(format, format_length, width, value);
}

// Status 0 returns normally; any other value throws and unwinds the callers, so code after the
// call does not run.
void host_set_step_status(std::int32_t status, std::int32_t) {
  if (status != 0) throw StepEnded{status};
}

void host_issue_message(std::int32_t catalog, std::int32_t message, ...) {
  // The variable arguments are not read: message 3 is logged as the text "message 3", with
  // severity NOTE whatever the message is.
  active_table_system()->add_log_entry({catalog, message, "NOTE", "message " + std::to_string(message)});
}

// Only the two forms the output layer writes: "%*s" and "%3z%*s" (indented).
void host_log_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Both forms take the same two arguments, which must be read in this order: the count, then the
  // text.
  int width = va_arg(args, int);
  const char* text = va_arg(args, const char*);
  va_end(args);
  std::string line = std::string(format) == "%3z%*s" ? "   " : "";
  // Copies exactly width bytes, so the text needs no terminator but must hold that many: width 3
  // with "abcdef" adds "abc".
  line += std::string(text, static_cast<size_t>(width));
  active_table_system()->add_log_entry({0, 0, "NOTE", line});
}

void report_host_status(std::uint32_t status) {
  // Recorded before the check, because ending the step throws. A benign status is therefore listed
  // too, and then the call returns.
  reported_host_statuses().push_back(status);
  if (!is_benign_host_status(status)) host_set_step_status(120, 0);
}
