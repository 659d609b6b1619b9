// Placeholders for routines of other subsystems that the procedure main calls; the subsystem
// that owns a routine replaces its placeholder (and deletes it from scaffolding.cpp). A
// placeholder that stands for a statement or option the user wrote says that its work is not
// built yet (warn_not_built): deleting the placeholder deletes the warning.
#pragma once

#include "state/proc_state.h"

struct ConstructedEffect;

// What a step can ask for that is read but not built yet.
enum class NotBuilt : int { kMmeq, kRMatrixTables, kCount };

// The step status of a step that asked for something not built yet (the runner exits with 1).
inline constexpr std::int32_t kNotBuiltStatus = 4;

// Issues the WARNING that `what` is not built yet, once per step, and raises the step status
// to at least kNotBuiltStatus.
void warn_not_built(ProcState* state, NotBuilt what);

void write_constructed_effect_tables(TableManager* manager, DesignDescription* fixed_design);
DesignDescription* fixed_design_of(ProcState* state);
int write_r_matrix_tables(ProcState* state);
int write_mme_table(ProcState* state);
