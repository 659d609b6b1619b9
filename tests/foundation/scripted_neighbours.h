// Scripted neighbours of the procedure main for tests: each records its call in a log and
// answers from the script; host_next_by_group and host_set_step_status are scripted too.
#pragma once

#include <functional>
#include <string>

#include "entry/procedure_neighbours.h"

struct HostRuntime;

struct NeighbourScript {
  // Options the scripted statement reader stores.
  bool noprint = false, noinfo = false, nofit = false, blup = false, simple = false;
  bool performance = false, levelize_only = false, output = false, constructed = false;
  int groups = 1;             // BY groups the host delivers
  SetupResult setup_result = SetupResult::kReady;  // setup_by_group
  int setup_raises = 0;       // step status the set-up raises (0: none)
  PassResult pass_result = PassResult::kDone;     // run_data_pass
  long long obs_read = 10;    // counts the data pass stores
  long long obs_used = 10;
  int usable_from_group = 1;  // the first group (from 1) with obs_used; earlier ones have none
  FitOutcome fit_result = FitOutcome::kDone;      // fit_model
  // Called inside the named neighbour (after it logs), e.g. to abort the step there.
  std::string hook_at;
  std::function<void(ProcState*)> hook;
};

// Installs the script's neighbours and host routines into `rt`; the log is cleared.
void install_script(HostRuntime* rt, const NeighbourScript& script);

// The calls made so far, space-separated, e.g. "ctx om parse setup info class ...".
const std::string& script_log();
