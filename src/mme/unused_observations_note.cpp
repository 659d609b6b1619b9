// The log note on the observations a data pass did not use: the count, then one piece per
// reason with its counter (and the variables behind a missing value or an unknown level), on
// one line (every log line carries its NOTE: prefix, so the note is not wrapped into
// unprefixed continuation lines). Each observation is counted under one reason, so the pieces
// add up to the count.
#include <array>
#include <string>
#include <vector>

#include "design/design_description.h"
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

// The text of a reason that a missing value or an unknown level gives, naming the variables;
// 0 for the other reasons.
constexpr std::array<std::int32_t, kReasonCount> kNamedReasonText = {
    0, 0, 0, 0, 0, 0, 0,
    msg::kNotUsedEveryDesignOf,  // kReasonNoDesignPlaced
    msg::kNotUsedFixedValueOf,   // kReasonFixedNotPlaced
    msg::kNotUsedRandomValueOf,  // kReasonRandomNotPlaced
    msg::kNotUsedSubjectValueOf, // kReasonSubjectNotPlaced
    msg::kNotUsedGroupValueOf,   // kReasonGroupNotPlaced
    0,
};

template <typename... Args>
std::string message_text(std::int32_t number, Args... args) {
  char buffer[1024];
  const std::int32_t length = host_format_message(buffer, sizeof buffer, kCatalog, number, args...);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
}

// The names of the variables marked in `mask` ("a", "a or b", "a, b or c").
std::string variable_names(std::uint64_t mask, const DesignDescription& d) {
  std::vector<std::string> names;
  for (std::int32_t k = 0; k < 64 && k < d.class_count + d.continuous_count; ++k) {
    if ((mask >> k & 1) == 0) continue;
    const VariableDescriptor* v = k < d.class_count ? d.classes[k].descriptor : d.continuous[k - d.class_count].descriptor;
    if (v != nullptr) names.emplace_back(v->name, static_cast<std::size_t>(v->name_length));
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return text;
}

void write_line(const std::string& line) {
  host_log_line("%*s", static_cast<int>(line.size()), line.c_str());
}

}  // namespace

void log_unused_observations(std::int64_t not_used, const UnusedCounts& unused, const DesignDescription& design) {
  bool any = false;
  for (int k = 0; k < kReasonCount; ++k) any = any || unused.rows[k] > 0;
  if (!any) return;
  std::string line = message_text(msg::kNotUsedText, static_cast<long long>(not_used));
  bool first = true;
  for (int k = 0; k < kReasonCount; ++k) {
    const long long count = unused.rows[k];
    if (count <= 0) continue;
    const std::size_t at = static_cast<std::size_t>(k);
    const std::string names = kNamedReasonText[at] != 0 ? variable_names(unused.variables[k], design) : std::string();
    line += (first ? " " : ", ") + (names.empty() ? message_text(kReasonText[at], count)
                                                  : message_text(kNamedReasonText[at], count, names.c_str()));
    first = false;
  }
  write_line(line + ".");
}
