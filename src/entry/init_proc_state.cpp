// init_proc_state: the per-step records of the procedure state, before the statements are
// read. Allocations come from the main allocator with flags that never return null.
#include "entry/module_globals.h"
#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/host_memory.h"

namespace {
constexpr char16_t kMatrixExtensionName[] = u"zqesm";
}

int init_proc_state(ProcState* state) {
  HostKernel* kernel = module_kernel();
  state->group_pool = nullptr;
  state->matrix_extension = kernel->load_extension(kernel, kMatrixExtensionName, 5, 0);
  state->matrix_context = nullptr;
  state->input_variable_count = 0;

  state->print_options = static_cast<PrintOptions*>(alloc_main_zeroed(sizeof(PrintOptions)));
  state->summary = static_cast<StatementSummary*>(alloc_main_zeroed(sizeof(StatementSummary)));
  state->spill_files = static_cast<SpillFiles*>(alloc_main_zeroed(sizeof(SpillFiles)));
  state->derivative_buffers = static_cast<DerivativeBuffers*>(alloc_main_zeroed(sizeof(DerivativeBuffers)));
  state->row_workspace = static_cast<RowWorkspace*>(alloc_main_zeroed(sizeof(RowWorkspace)));
  state->carry_over = static_cast<std::int32_t*>(alloc_main_zeroed(2 * sizeof(std::int32_t)));
  state->parameter_block = static_cast<ParameterBlock*>(alloc_main_zeroed(sizeof(ParameterBlock)));

  state->zero_tolerance = 1e-13;
  state->statement_singular = 1e-4;

  state->mme_matrix = nullptr;
  state->xx_matrix = nullptr;
  state->zz_matrix = nullptr;

  procedure_neighbours().create_output_manager(state);
  return 0;
}
