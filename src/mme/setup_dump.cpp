// The set-up view (see setup_dump.h). Written for people checking a layout by hand: one line
// per count and per statement, then the parameters with their positions.
#include "mme/setup_dump.h"

#include "host/host_ops.h"
#include "mme/cov_parameter_layout.h"
#include "parse/statements/statement_records.h"
#include "state/group_work.h"

namespace {

constexpr std::int32_t kSetupView = 2;  // the runner's answer when --dump setup is asked for

// The 64-bit parameter lets the narrower counts and the cast loop indexes share one conversion
// without narrowing.
std::string format_count(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string format_setup_dump(const GroupWork& work, int group_number) {
  std::string out = "BY group " + format_count(group_number) + " set-up\n";
  out += "  p " + format_count(work.p) + ", q " + format_count(work.q) + ", order of C " + format_count(work.order_c) + "\n";
  out += "  information-criteria subjects " + format_count(work.subjects) + "\n";
  const CovParameterLayout* layout = work.cov_layout;
  // A group without a covariance layout gets only the three lines above, since everything below
  // reads through this pointer.
  if (layout == nullptr) return out;
  for (std::size_t i = 0; i < layout->terms.size(); ++i) {
    const CovTermLayout& t = layout->terms[i];
    // Parameter starts are printed from 1, but the column start is p + first_random_column with
    // nothing added: with p = 3 and both offsets 0, the line says columns "from 3" and parameters
    // "from 1".
    out += "  RANDOM " + format_count(static_cast<std::int64_t>(i) + 1) + ": t " + format_count(t.block_order) + ", subjects " +
           format_count(t.subject_count) + ", groups " + format_count(t.group_count) + ", columns " + format_count(t.column_count) +
           " from " + format_count(work.p + t.first_random_column) + ", parameters " + format_count(t.param_count) + " from " +
           format_count(t.first_param + 1) + "\n";
  }
  if (layout->has_repeated) {
    const RepeatedLayout& r = layout->repeated;
    out += "  REPEATED: t " + format_count(r.block_order) + ", subjects " + format_count(r.subject_count) + ", groups " +
           format_count(r.group_count) + ", parameters " + format_count(r.param_count) + " from " + format_count(r.first_param + 1) + "\n";
  }
  // The residual index is shifted by one like the other parameter positions, so index 4 prints as
  // 5 and an index of -1 would print as 0.
  out += "  parameters " + format_count(layout->total) + " (RANDOM " + format_count(work.random_param_count) + ", REPEATED " +
         format_count(work.repeated_param_count) + ", held " + format_count(work.held_count) + "), residual " +
         format_count(work.residual_param_index + 1) + ", derivatives " + format_count(work.optimized_param_count) +
         (work.noprofile ? ", NOPROFILE" : "") + "\n";
  for (std::size_t k = 0; k < layout->names.size(); ++k) {
    // Null hold_flags means no name is marked held; otherwise the array needs a flag for each
    // entry of names, as k runs over both.
    const bool held = work.hold_flags != nullptr && work.hold_flags[k] != 0;
    out += "    " + format_count(static_cast<std::int64_t>(k) + 1) + "  " + layout->names[k] + (held ? "  held" : "") + "\n";
  }
  return out;
}

void write_setup_dump(const GroupWork& work, int group_number) {
  // Testing the wanted view first means no text is built, and the layout is not read, unless this
  // view was asked for.
  if (host_level_dump_wanted() != kSetupView) return;
  const std::string text = format_setup_dump(work, group_number);
  host_level_dump_write(text.data(), static_cast<std::int64_t>(text.size()));
}
