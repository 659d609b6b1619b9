// The host services the output layer calls: the table vectors (string objects and the
// session opening) and the supervisor's status, log and message services. They are
// reached through the module's host stubs; this header only declares them.
#pragma once

#include <cstdint>

std::int32_t host_open_table_session(void* session, std::int32_t flags);
void* host_table_message_string(std::int32_t catalog, std::int32_t message);
void* host_table_message_string_args(std::int32_t catalog, std::int32_t message, std::int64_t first,
                                     std::int64_t second);
void* host_table_string(const char* text, std::int64_t length);
void* host_table_formatted_string(const char* format, std::int32_t format_length, std::int64_t width,
                                  const void* value);

// Ends the step when status is non-zero (does not come back then).
void host_set_step_status(std::int32_t status, std::int32_t flags);
void host_issue_message(std::int32_t catalog, std::int32_t message, ...);
void host_log_line(const char* format, ...);
// Writes the host's message for a status; ends the step with 120 unless it is benign.
void report_host_status(std::uint32_t status);
