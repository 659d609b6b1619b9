// Messages: catalog messages to the log ("NOTE: ...", "WARNING: ...", "ERROR: ..."), their
// texts formatted into the caller's buffer, plain log lines (logged as notes), host statuses
// (with the benign status rule) and diagnostic notes. A message without a catalog text prints its catalog and
// number and is counted, so tests fail on it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qor/host/echoed_text.h"
#include "runtime_internal.h"

namespace {

bool is_benign_status(std::uint32_t status) {
  return (status & 0x3ff800u) == 0x1f800u && (status & 0x7ffu) == 0x35u;
}

void write_log_line(HostRuntime& rt, const std::string& line) {
  // One write for the line and its end: a line another writer (the runner's stopping thread)
  // puts on the same stream falls between lines, not inside one.
  std::lock_guard<std::mutex> lock(rt.messages_mutex);
  *rt.log << (line + '\n');
  rt.log->flush();
}

void record_line(HostRuntime& rt, int message_set, int number, const std::string& severity,
                 const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(rt.messages_mutex);
    rt.messages.push_back(IssuedMessage{message_set, number, severity, text});
  }
  if (severity == "ERROR") rt.step_error_issued.store(true, std::memory_order_relaxed);
  write_log_line(rt, severity == "TEXT" ? text : severity + ": " + text);
}

// Every message is one line of the log: control characters that reached its text some other
// way than through an argument (a text the module formatted itself) are escaped too.
void record(HostRuntime& rt, int message_set, int number, const std::string& severity, std::string_view text) {
  record_line(rt, message_set, number, severity, qor::host::escape_control_characters(text));
}

// Copies text into a buffer of `capacity` bytes: at most capacity bytes, a NUL after them
// when there is room. Returns the number of text bytes written.
std::int32_t copy_to_buffer(const std::string& text, char* buffer, std::int64_t capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  std::size_t n = text.size() < static_cast<std::size_t>(capacity) ? text.size() : static_cast<std::size_t>(capacity);
  std::memcpy(buffer, text.data(), n);
  if (n < static_cast<std::size_t>(capacity)) buffer[n] = '\0';
  return static_cast<std::int32_t>(n);
}

void issue_message(std::int32_t message_set, std::int32_t number, va_list args) {
  issue_host_message_v(host_runtime(), message_set, number, args);
}

std::int32_t format_message(char* buffer, std::int64_t capacity, std::int32_t message_set,
                            std::int32_t number, va_list args) {
  HostRuntime& rt = host_runtime();
  const CatalogEntry* e = find_catalog_entry(message_set, number);
  if (e == nullptr) {
    {
      std::lock_guard<std::mutex> lock(rt.messages_mutex);
      ++rt.missing_texts;
    }
    return copy_to_buffer("Message " + std::to_string(message_set) + "/" + std::to_string(number),
                          buffer, capacity);
  }
  return copy_to_buffer(format_host_text(e->text.data(), args, TextUse::kMessage), buffer, capacity);
}

std::int32_t message_text(std::int32_t message_set, std::int32_t number, const char** text,
                          std::int32_t* length) {
  const CatalogEntry* e = find_catalog_entry(message_set, number);
  if (e == nullptr) {
    HostRuntime& rt = host_runtime();
    std::lock_guard<std::mutex> lock(rt.messages_mutex);
    ++rt.missing_texts;
    return -1;
  }
  if (text != nullptr) *text = e->text.data();
  if (length != nullptr) *length = static_cast<std::int32_t>(e->text.size());
  return 0;
}

// A plain log line (the convergence reason, the note on unused observations) is a note of the
// step: it goes to the log as "NOTE: ..." without the indent of its format, and into the
// step's messages under catalog 0.
void log_line(const char* format, va_list args) {
  HostRuntime& rt = host_runtime();
  std::string text = format_host_text(format, args, TextUse::kMessage);
  const std::size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  if (text.empty()) return;
  std::string severity = "NOTE";
  for (const char* prefix : {"NOTE", "WARNING", "ERROR"}) {
    const std::string written = std::string(prefix) + ": ";
    if (text.compare(0, written.size(), written) == 0) {
      severity = prefix;
      text.erase(0, written.size());
      break;
    }
  }
  record(rt, 0, 0, severity, text);
}

std::int32_t format_text(char* buffer, std::int64_t capacity, const char* format, va_list args) {
  return copy_to_buffer(format_host_text(format, args), buffer, capacity);
}

void report_status(std::int32_t, std::uint32_t status) {
  HostRuntime& rt = host_runtime();
  issue_host_message(rt, 1, is_benign_status(status) ? 4 : 3, status);
}

void diagnostic_note(const char* text, va_list args) {
  HostRuntime& rt = host_runtime();
  issue_host_message(rt, 1, 14, format_host_text(text, args, TextUse::kMessage).c_str());
}

}  // namespace

// An ERROR or WARNING issued while the parser reads a statement names that statement and its
// line in the program file: "MODEL statement, line 3: ...", or "line 3: ..." when the text
// names the statement already.
// A progress line: shown as it happens with the seconds since the step began, not kept.
static void show_progress(HostRuntime& rt, const std::string& text) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - rt.step_started;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, " (%.2f s)", rt.step == nullptr ? 0.0 : elapsed.count());
  write_log_line(rt, "NOTE: " + text + seconds);
}

// The statement names a text mentions: each word before " statement", and the word of a
// closing " in WORD.".
static std::vector<std::string> named_statements(const std::string& text) {
  std::vector<std::string> names;
  auto word_before = [&](std::size_t end) {
    std::size_t start = end;
    while (start > 0 && (std::isupper(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_')) --start;
    return text.substr(start, end - start);
  };
  for (std::size_t at = text.find(" statement"); at != std::string::npos; at = text.find(" statement", at + 1))
    if (const std::string w = word_before(at); !w.empty()) names.push_back(w);
  if (const std::size_t in = text.rfind(" in "); in != std::string::npos && text.size() > in + 5 && text.back() == '.') {
    const std::string w = text.substr(in + 4, text.size() - in - 5);
    if (!w.empty() && word_before(in + 4 + w.size()) == w) names.push_back(w);
  }
  return names;
}

// A statement keyword as typed and a statement name as a message writes it: one begins with
// the other (LSMEAN and LSMEANS, CLASSES and CLASS), as the readers find statements.
static bool same_statement(const std::string& keyword, const std::string& name) {
  const std::size_t n = std::min(keyword.size(), name.size());
  return n >= 2 && keyword.compare(0, n, name, 0, n) == 0;
}

// After the reading: the line of the one statement of the step that `text` names; 0 when it
// names none, several, or a statement the step has more than once.
static int line_of_named_statement(const HostRuntime& rt, const std::string& text) {
  int found = 0;
  for (const std::string& name : named_statements(text)) {
    int count = 0, line = 0;
    for (const auto& [keyword, at] : rt.step_statements) {
      if (!same_statement(keyword, name)) continue;
      ++count;
      line = at;
    }
    if (count != 1 || line <= 0 || (found != 0 && found != line)) return 0;
    found = line;
  }
  return found;
}

static std::string with_statement_context(const HostRuntime& rt, const std::string& severity, const std::string& text) {
  if (severity != "ERROR" && severity != "WARNING") return text;
  if (rt.reading_keyword.empty()) {
    const int line = line_of_named_statement(rt, text);
    return line > 0 ? "line " + std::to_string(line) + ": " + text : text;
  }
  const std::string line = rt.reading_line > 0 ? "line " + std::to_string(rt.reading_line) : std::string();
  const std::string named = " " + rt.reading_keyword + " statement";
  if (text.find(named) != std::string::npos) return line.empty() ? text : line + ": " + text;
  return rt.reading_keyword + " statement" + (line.empty() ? "" : ", " + line) + ": " + text;
}

void issue_host_message_v(HostRuntime& rt, int message_set, int number, va_list args) {
  const CatalogEntry* e = find_catalog_entry(message_set, number);
  if (e == nullptr) {
    {
      std::lock_guard<std::mutex> lock(rt.messages_mutex);
      ++rt.missing_texts;
    }
    record(rt, message_set, number, "ERROR",
           "Message " + std::to_string(message_set) + "/" + std::to_string(number) + " (no text).");
    return;
  }
  if (e->severity == "PROGRESS") {
    if (rt.config.progress) show_progress(rt, format_host_text(e->text.data(), args));
    return;
  }
  const std::string severity(e->severity);
  record(rt, message_set, number, severity,
         with_statement_context(rt, severity, format_host_text(e->text.data(), args, TextUse::kMessage)));
}

void issue_host_message(HostRuntime& rt, int message_set, int number, ...) {
  va_list args;
  va_start(args, number);
  issue_host_message_v(rt, message_set, number, args);
  va_end(args);
}

void record_log_line(HostRuntime& rt, const std::string& severity, const std::string& text) {
  record(rt, 0, 0, severity, text);
}

const std::vector<IssuedMessage>& host_issued_messages(HostRuntime* rt) { return rt->messages; }

std::vector<IssuedMessage> host_take_issued_messages(HostRuntime* rt) {
  std::vector<IssuedMessage> taken;
  std::lock_guard<std::mutex> lock(rt->messages_mutex);
  taken.swap(rt->messages);
  return taken;
}

int host_missing_text_count(HostRuntime* rt) { return rt->missing_texts; }

void host_clear_messages(HostRuntime* rt) {
  std::lock_guard<std::mutex> lock(rt->messages_mutex);
  rt->messages.clear();
  rt->missing_texts = 0;
}

void install_message_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_issue_message>(rt, &issue_message);
  host_register_op<op::host_format_message>(rt, &format_message);
  host_register_op<op::host_message_text>(rt, &message_text);
  host_register_op<op::host_log_line>(rt, &log_line);
  host_register_op<op::host_format_text>(rt, &format_text);
  host_register_op<op::host_report_status>(rt, &report_status);
  host_register_op<op::host_diagnostic_note>(rt, &diagnostic_note);
}
