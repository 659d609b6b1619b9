// FitContext: the three parts of the procedure state that a BY group's fit and the reports it
// writes while it runs work on: the step's options (read only), the group's work and the
// group's results. The likelihood routines, the solvers, the fit's report writers and the BLUP
// solver's iteration callback take it instead of the whole state: the step status and the
// clean-up flag stay out of their reach, and the options cannot be written through it.
#pragma once

struct GroupResults;
struct GroupWork;
struct StepOptions;

struct FitContext {
  const StepOptions& options;  // what the statements asked for
  GroupWork& work;             // the BY group's working records
  GroupResults& results;       // what the fit has found so far
};
