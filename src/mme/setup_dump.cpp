// The set-up view (see setup_dump.h). Written for people checking a layout by hand: one line
// per count and per statement, then the parameters with their positions.
#include "mme/setup_dump.h"

#include "host/host_ops.h"
#include "mme/cov_parameter_layout.h"
#include "parse/statements/statement_records.h"

namespace {

constexpr std::int32_t kSetupView = 2;  // the runner's answer when --dump setup is asked for

std::string number(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string format_setup_dump(const ProcState& state, int group_number) {
  std::string out = "BY group " + number(group_number) + " set-up\n";
  out += "  p " + number(state.p) + ", q " + number(state.q) + ", order of C " + number(state.order_c) + "\n";
  out += "  information-criteria subjects " + number(state.subjects) + "\n";
  const CovParameterLayout* layout = state.cov_layout;
  if (layout == nullptr) return out;
  for (std::size_t i = 0; i < layout->terms.size(); ++i) {
    const CovTermLayout& t = layout->terms[i];
    out += "  RANDOM " + number(static_cast<std::int64_t>(i) + 1) + ": t " + number(t.block_order) + ", subjects " +
           number(t.subject_count) + ", groups " + number(t.group_count) + ", columns " + number(t.column_count) +
           " from " + number(state.p + t.first_random_column) + ", parameters " + number(t.param_count) + " from " +
           number(t.first_param + 1) + "\n";
  }
  if (layout->has_repeated) {
    const RepeatedLayout& r = layout->repeated;
    out += "  REPEATED: t " + number(r.block_order) + ", subjects " + number(r.subject_count) + ", groups " +
           number(r.group_count) + ", parameters " + number(r.param_count) + " from " + number(r.first_param + 1) + "\n";
  }
  out += "  parameters " + number(layout->total) + " (RANDOM " + number(state.random_param_count) + ", REPEATED " +
         number(state.repeated_param_count) + ", held " + number(state.held_count) + "), residual " +
         number(state.residual_param_index + 1) + ", derivatives " + number(state.optimized_param_count) +
         (state.noprofile ? ", NOPROFILE" : "") + "\n";
  for (std::size_t k = 0; k < layout->names.size(); ++k) {
    const bool held = state.hold_flags != nullptr && state.hold_flags[k] != 0;
    out += "    " + number(static_cast<std::int64_t>(k) + 1) + "  " + layout->names[k] + (held ? "  held" : "") + "\n";
  }
  return out;
}

void write_setup_dump(const ProcState& state, int group_number) {
  if (host_level_dump_wanted() != kSetupView) return;
  const std::string text = format_setup_dump(state, group_number);
  host_level_dump_write(text.data(), static_cast<std::int64_t>(text.size()));
}
