// The SEM/SYN trace: texts, integers and printf-style pieces gathered into one line, written
// to the log as "TRACE: ..." when the line ends (host_trace_end_line or a "%n" directive).
#include <cstring>

#include "runtime_internal.h"

namespace {

// Writes the pending line even when it is empty, and clears it so that the next piece starts a new
// one.
void flush_trace_line(HostRuntime& rt) {
  std::lock_guard<std::mutex> lock(rt.messages_mutex);
  *rt.log << "TRACE: " << rt.trace.line << '\n';
  rt.trace.line.clear();
}

// Each newline completes the pending line: with "x" pending, "a\nb" logs "xa" and leaves "b"
// pending. After a final newline the remainder is empty and nothing is added.
void append_trace(HostRuntime& rt, const std::string& text) {
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    rt.trace.line.append(text, start, nl - start);
    flush_trace_line(rt);
    start = nl + 1;
  }
  rt.trace.line.append(text, start, std::string::npos);
}

// Columns count the pending text without the "TRACE: " prefix. With 4 characters pending, column
// 10 adds 6 blanks; a line already that long is not cut.
void pad_to_column(HostRuntime& rt, std::int32_t column) {
  if (column > 0 && rt.trace.line.size() < static_cast<std::size_t>(column)) {
    rt.trace.line.resize(static_cast<std::size_t>(column), ' ');
  }
}

// Unlike trace_string, this appends the text unsplit, so a newline in it does not end the pending
// line. A negative length means NUL-terminated text.
void trace_text(std::int32_t, const char* text, std::int64_t length, std::int32_t column) {
  HostRuntime& rt = host_runtime();
  if (text == nullptr) return;
  pad_to_column(rt, column);
  std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  rt.trace.line.append(text, n);
}

void trace_integer(std::int32_t, std::int64_t value, std::int32_t width, std::int32_t) {
  HostRuntime& rt = host_runtime();
  std::string digits = std::to_string(value);
  // Right-aligns: 42 in width 5 gets three blanks in front. A number wider than the field is kept
  // whole.
  if (width > 0 && digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
  }
  rt.trace.line += digits;
}

void trace_string(std::int32_t, const char* text) {
  if (text != nullptr) append_trace(host_runtime(), text);
}

void trace_printf(std::int32_t, const char* format, va_list args) {
  append_trace(host_runtime(), format_host_text(format, args));
}

void trace_end_line(std::int32_t) { flush_trace_line(host_runtime()); }

}  // namespace

void install_trace_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_trace_text>(rt, &trace_text);
  host_register_op<op::host_trace_integer>(rt, &trace_integer);
  host_register_op<op::host_trace_string>(rt, &trace_string);
  host_register_op<op::host_trace_printf>(rt, &trace_printf);
  host_register_op<op::host_trace_end_line>(rt, &trace_end_line);
}
