// Session and procedure-context look-up and closures (see host_session.h).
#include "host/host_session.h"

#include "host/module_globals.h"
#include "host/host_ops.h"

// The look-ups follow pointers from the module's interface record to the session and on to its
// procedure, giving null where a link is absent. The closure routines share a rule: a cell holds
// null or one closure that it owns.
HostSession* host_session_record() {
  HostInterface* hi = module_interface();
  if (hi == nullptr || hi->no_session != nullptr) return nullptr;
  return hi->session;
}

HostProcedureContext* host_procedure_context() {
  HostSession* s = host_session_record();
  if (s == nullptr || s->step_link == nullptr) return nullptr;
  return s->step_link->procedure;
}

void* host_closure_session_handle() {
  HostInterface* hi = module_interface();
  // The word is a HostSession address or 1, so 1 must be tested before the cast.
  std::uintptr_t word = hi->current_session_cell != nullptr ? *hi->current_session_cell
                                                            : hi->session->current_session;
  HostSession* session = word == 1 ? hi->session : reinterpret_cast<HostSession*>(word);
  return session->session_handle;
}

int make_module_closure(HostRoutine routine, void** cell) {
  // An uninitialised cell would be freed here as a closure.
  free_module_closure(cell);
  return host_make_closure(routine, cell, host_closure_session_handle(), module_handle());
}

void free_module_closure(void** cell) {
  if (cell == nullptr || *cell == nullptr) return;
  host_free_closure(*cell);
  *cell = nullptr;
}
