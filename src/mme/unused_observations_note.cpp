// The log note on the observations a data pass did not use: the count, then one piece per
// reason with its counter, on one line (every log line carries its NOTE: prefix, so the note
// is not wrapped into unprefixed continuation lines). Each observation is counted under one
// reason, so the pieces add up to the count.
#include <array>
#include <string>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/data_pass.h"
#include "host/message_names.h"

namespace {

// The note's text of each reason, indexed by the reason.
constexpr std::array<std::int32_t, kReasonCount> kReasonText = {
    msg::kNotUsedResponse,          // kReasonResponseMissing
    msg::kNotUsedFixedProduct,      // kReasonFixedProduct
    msg::kNotUsedRandomProduct,     // kReasonRandomProduct
    msg::kNotUsedSubjectProduct,    // kReasonSubjectProduct
    msg::kNotUsedGroupProduct,      // kReasonGroupProduct
    msg::kNotUsedWeightNotPositive, // kReasonWeightNotPositive
    msg::kNotUsedWeightMissing,     // kReasonWeightMissing
    msg::kNotUsedEveryDesign,       // kReasonNoDesignPlaced
    msg::kNotUsedFixedValue,        // kReasonFixedNotPlaced
    msg::kNotUsedRandomValue,       // kReasonRandomNotPlaced
    msg::kNotUsedSubjectValue,      // kReasonSubjectNotPlaced
    msg::kNotUsedGroupValue,        // kReasonGroupNotPlaced
    msg::kNotUsedRepeatedLevel,     // kReasonRepeatedLevel
};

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
  for (int k = 0; k < kReasonCount; ++k) any = any || counters[k] > 0;
  if (!any) return;
  std::string line = message_text(msg::kNotUsedText, not_used);
  bool first = true;
  for (int k = 0; k < kReasonCount; ++k) {
    if (counters[k] <= 0) continue;
    line += (first ? " " : ", ") + message_text(kReasonText[static_cast<std::size_t>(k)], counters[k]);
    first = false;
  }
  write_line(line + ".");
}
