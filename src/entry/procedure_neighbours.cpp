// The table of neighbouring routines (see procedure_neighbours.h).
#include "entry/procedure_neighbours.h"

#include "inference/inference_work.h"
#include "levelize/levelization.h"
#include "mme/by_group_setup.h"
#include "mme/data_pass.h"
#include "estimate/fit_driver.h"
#include "output/constructed_effect_tables.h"
#include "output/output_data_set.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "parse/parse_setup.h"
#include "parse/statements/statement_readers.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Gives the table a function to point at for what is a plain field read; the pointer is passed on
// as stored, null included.
DesignDescription* fixed_design_of(const GroupWork& work) { return work.designs.fixed; }

// Filled by position, so the order must match the members of ProcedureNeighbours. Several entries
// share one signature, such as the model-info, class-levels and dimensions writers, and swapping
// two of those would still compile.
const ProcedureNeighbours kDefault = {
    &create_parse_context,          &parse_statements,
    &setup_by_group,                &run_data_pass,
    &alloc_inference_work,          &fit_model,
    &write_model_info_table,        &write_class_levels_table,
    &write_nobs_table,              &write_dimensions_table,
    &write_simple_statistics_table, &write_results_tables,
    &write_timing_table,            &write_output_data_set,
    &write_constructed_effect_tables, &fixed_design_of,
    &create_output_manager,         &close_output_manager,
    &release_levelization,
};

// Never null: it starts at the default table and the setter turns null back into it, so readers
// dereference it unchecked.
const ProcedureNeighbours* g_current = &kDefault;

}  // namespace

// run_procedure binds this reference once per step, so a table set later does not change the calls
// made through it.
const ProcedureNeighbours& procedure_neighbours() { return *g_current; }

// Only the address is kept, so a caller's table must outlive its use here.
void set_procedure_neighbours(const ProcedureNeighbours* neighbours) {
  g_current = neighbours != nullptr ? neighbours : &kDefault;
}

// Unaffected by any replacement, so a test can copy it and change single entries.
const ProcedureNeighbours& default_procedure_neighbours() { return kDefault; }
