// end_step_cleanup: releases, in order, the optimizer bridge, the two utility files, the
// levelization state, the pedigree request's tree and pool, the matrix context, the matrix
// extension, the input data set and the output manager; each only when it exists, so it is
// right at any point of the step. Runs once: the cleaned-up byte is set before anything is
// released.
#include <cstring>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "mme/pedigree_inverse.h"
#include "qor/abi/matrix_extension.h"
#include "mme/relative_factor.h"
#include "parse/parse_setup.h"
#include "state/proc_state.h"

namespace {
constexpr int kAllReleaseGroups = -1;
}

void end_step_cleanup(void*, void*, void*, void*) {
  HostProcedureContext* context = host_procedure_context();
  auto* state = context != nullptr ? static_cast<ProcState*>(context->proc_state) : nullptr;
  if (state == nullptr || state->cleaned_up) return;
  // Marked first: a release below may end the step (a failed close of the output manager),
  // and the host then runs its clean-ups, this one included, before unwinding.
  state->cleaned_up = 1;
  const ProcedureNeighbours& n = procedure_neighbours();

  if (state->work.bridge_loaded) {
    if (state->work.bridge.methods != nullptr && state->work.bridge.methods->release != nullptr) {
      state->work.bridge.methods->release(&state->work.bridge);
    }
    state->work.bridge_loaded = 0;
  }

  if (SpillFiles* files = state->work.spill_files) {
    if (files->usable_file != nullptr) host_delete_utility_file(files->usable_file, 1, files);
    if (files->all_file != nullptr) host_delete_utility_file(files->all_file, 1, files);
    std::memset(files, 0, sizeof *files);
  }

  if (state->work.levelization.data_access != nullptr) n.release_levelization(&state->work.levelization, kAllReleaseGroups);

  release_pedigree_table(&state->work.pedigree);

  release_relative_factor();
  if (qor::abi::MatrixContext* matrix = state->work.matrix_context) {
    // The iteration-callback cell holds a plain routine or nothing (a solve that the step ends
    // leaves its routine there): emptied, never released as a closure.
    matrix->iteration_callback = nullptr;
    matrix->factory->mx_release(matrix, &state->work.matrix_context);
  }

  if (state->work.matrix_extension != nullptr) state->work.matrix_extension->release(state->work.matrix_extension);

  if (state->options.input_data_set != nullptr) host_close_data_set(state->options.input_data_set, 0);

  n.close_output_manager(state->work);
  release_grammar_closures();
}
