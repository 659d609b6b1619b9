// ProcState: the one record of a procedure step. The procedure main keeps it in its frame,
// zero-filled; the BY-group loop and the fit driver take it whole, every other subsystem
// only the parts it uses. Besides the step status it has
// three parts of different lifetimes: the step's options (written by the statement readers,
// read-only afterwards), the BY group's work (reset for every group) and the group's results.
#pragma once

#include <cstdint>
#include <type_traits>

#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"

struct ProcState {
  StepStatus status;                 // highest status raised in the step (only ever raised)
  std::uint8_t cleaned_up;           // the clean-up has run
  StepOptions options;               // what the statements ask for
  GroupWork work;                    // what the BY groups work with
  GroupResults results;              // what the current group's fit found

  // The parts a fit and its reports work on (see fit_context.h).
  FitContext fit_context() { return {options, work, results}; }
};

// The record is zero-filled by memset and never copied: keep it plain.
static_assert(std::is_trivially_copyable_v<ProcState> && std::is_standard_layout_v<ProcState>);
