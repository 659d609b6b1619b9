// Finding the host's session, the running step's procedure context and the session handle
// that closures take; making and freeing closures of module routines.
#pragma once

#include "qor/abi/host_interface.h"

// The session record; null when the no-session switch is set.
HostSession* host_session_record();

// The procedure context of the running step (the session's step link -> its procedure).
HostProcedureContext* host_procedure_context();

// The session handle for closures: the current-session cell's word when the cell is set,
// else the default session's first word; 1 means the default session itself.
void* host_closure_session_handle();

// Makes a closure of `routine` into *cell (freeing the closure already there first).
// Returns the host's result (non-zero on failure).
int make_module_closure(HostRoutine routine, void** cell);

// Frees the closure in *cell, when there is one, and clears the cell.
void free_module_closure(void** cell);
