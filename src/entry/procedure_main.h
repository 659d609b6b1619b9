// The procedure main and its two companions: run_procedure runs one procedure step (the
// BY-group loop), init_proc_state prepares the per-step records, end_step_cleanup releases
// what the step still holds, once, whether the step ended normally or by an abort.
#pragma once

struct ProcState;

// One whole procedure step; returns what the host answers to the final step status.
int run_procedure();

// Loads the matrix extension, allocates the per-step records, sets the initial tolerances
// and creates the output manager.
void init_proc_state(ProcState* state);

// The clean-up routine registered with the host; finds the state through the host
// procedure context. None of the four arguments is read.
void end_step_cleanup(void* a, void* b, void* c, void* d);
