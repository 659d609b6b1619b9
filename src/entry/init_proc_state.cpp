// init_proc_state: the per-step records of the procedure state, before the statements are
// read. Allocations come from the main allocator with flags that never return null.
#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/host_memory.h"
#include "state/proc_state.h"

namespace {
// Its five characters, without the terminator, are the length passed to load_extension; change
// both together.
constexpr char16_t kMatrixExtensionName[] = u"zqesm";
}

// Overwrites pointers without releasing what they held, so it must run on a fresh state.
void init_proc_state(ProcState* state) {
  HostKernel* kernel = module_kernel();
  state->work.group_pool = nullptr;
  state->work.matrix_extension = kernel->load_extension(kernel, kMatrixExtensionName, 5, 0);
  // A null context tells end_step_cleanup that there is no matrix context to release.
  state->work.matrix_context = nullptr;
  state->options.input_variable_count = 0;

  // The zeroed memory is the initial state of these records; no further field of them is set here.
  state->options.print_options = static_cast<PrintOptions*>(alloc_main_zeroed(sizeof(PrintOptions)));
  state->options.summary = static_cast<StatementSummary*>(alloc_main_zeroed(sizeof(StatementSummary)));
  state->work.spill_files = static_cast<SpillFiles*>(alloc_main_zeroed(sizeof(SpillFiles)));
  state->work.derivative_buffers = static_cast<DerivativeBuffers*>(alloc_main_zeroed(sizeof(DerivativeBuffers)));
  state->work.row_workspace = static_cast<RowWorkspace*>(alloc_main_zeroed(sizeof(RowWorkspace)));
  state->work.carry_over = static_cast<std::int32_t*>(alloc_main_zeroed(2 * sizeof(std::int32_t)));
  state->work.parameter_block = static_cast<ParameterBlock*>(alloc_main_zeroed(sizeof(ParameterBlock)));

  state->options.zero_tolerance = 1e-13;
  state->options.statement_singular = 1e-4;

  state->work.mme_matrix = nullptr;
  state->work.xx_matrix = nullptr;
  state->work.zz_matrix = nullptr;

  // Comes last because the output manager is handed the whole state, with the records above in
  // place.
  procedure_neighbours().create_output_manager(state->work, state);
}
