// The log note on the observations a data pass did not use: the count, then one piece per
// reason with its counter, on one line (every log line carries its NOTE: prefix, so the note
// is not wrapped into unprefixed continuation lines).
#include <string>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/data_pass.h"
#include "host/message_names.h"

namespace {
constexpr int kReasonsInNote = kReasonCount;

std::string message_text(std::int32_t number, long long value) {
  char buffer[256];
  const std::int32_t length = host_format_message(buffer, sizeof buffer, kCatalog, number, value);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
}

void write_line(const std::string& line) {
  host_log_line("%*s", static_cast<int>(line.size()), line.c_str());
}

}  // namespace

void log_unused_observations(std::int64_t not_used, const std::int64_t* counters) {
  bool any = false;
  for (int k = 0; k < kReasonsInNote; ++k) any = any || counters[k] > 0;
  if (!any) return;
  std::string line = message_text(msg::kNotUsedText, not_used);
  bool first = true;
  for (int k = 0; k < kReasonsInNote; ++k) {
    if (counters[k] <= 0) continue;
    line += (first ? " " : ", ") + message_text(msg::kFirstNotUsedReason + k, counters[k]);
    first = false;
  }
  write_line(line + ".");
}
