// Placeholders (see scaffolding.h): a step runs end to end once its statements are read, and
// a statement whose work is not built yet says so with a WARNING and a step status.
#include "state/scaffolding.h"

#include <array>

#include "host/host_ops.h"
#include "host/step_codes.h"

namespace {

// The message of each thing not built yet (catalog/not_built.tsv).
constexpr std::array<std::int32_t, static_cast<int>(NotBuilt::kCount)> kNotBuiltMessages = {
    1205,  // kMmeq: MMEQ option of the procedure statement
    1206,  // kRMatrixTables: R=, RC=, RCI=, RCORR=, RI= of the REPEATED statement
};
static_assert(kNotBuiltMessages.size() == static_cast<std::size_t>(NotBuilt::kCount));

}  // namespace

void warn_not_built(ProcState* state, NotBuilt what) {
  const auto bit = 1u << static_cast<unsigned>(what);
  if ((state->not_built_warned & bit) != 0) return;
  state->not_built_warned |= bit;
  host_issue_message(kCatalog, kNotBuiltMessages[static_cast<std::size_t>(what)]);
  if (state->step_status < kNotBuiltStatus) state->step_status = kNotBuiltStatus;
}

void write_constructed_effect_tables(TableManager*, DesignDescription*) {}
DesignDescription* fixed_design_of(ProcState* state) { return state->options.fixed_design; }
int write_r_matrix_tables(ProcState* state) {
  warn_not_built(state, NotBuilt::kRMatrixTables);
  return 0;
}
int write_mme_table(ProcState* state) {
  warn_not_built(state, NotBuilt::kMmeq);
  return 0;
}
