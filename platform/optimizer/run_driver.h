// One optimization run (the library's run method): checks the problem, evaluates and reports
// the start, runs the technique, makes the closing call at the solution with the richest
// installed callback, and fills the output record. Returns the run code (BridgeRunCode).
#pragma once

#include "library_context.h"

int run_problem(BridgeSession* session, LibraryContext& context);
