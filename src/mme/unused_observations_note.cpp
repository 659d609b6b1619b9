// The log note on the observations a data pass did not use: the count, then one piece per
// reason with its counter, wrapped at the width of the name buffer with an indented
// continuation.
#include <string>

#include "host/host_ops.h"
#include "mme/data_pass.h"

namespace {

constexpr std::int32_t kCatalog = 856;
constexpr std::int32_t kNotUsedText = 511;
constexpr std::int32_t kContinuationText = 512;
constexpr std::int32_t kFirstReasonText = 514;
constexpr std::size_t kLineWidth = 100;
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
  std::string line = message_text(kNotUsedText, not_used);
  const std::string continuation = message_text(kContinuationText, 0);
  bool first = true;
  for (int k = 0; k < kReasonsInNote; ++k) {
    if (counters[k] <= 0) continue;
    const std::string piece = (first ? " " : ", ") + message_text(kFirstReasonText + k, counters[k]);
    first = false;
    if (line.size() + piece.size() + 1 > kLineWidth && line.size() > continuation.size()) {
      write_line(line + ",");
      line = continuation + piece.substr(piece[0] == ',' ? 2 : 1);
    } else {
      line += piece;
    }
  }
  write_line(line + ".");
}
