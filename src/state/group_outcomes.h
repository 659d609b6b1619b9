// What the stages of one BY group tell the BY-group loop: the set-up, the data pass and the fit
// each say whether the loop goes on with the group. A failure that ends the step never comes
// back as a value (it ends the step); a warning raises the step status and goes on.
#pragma once

// One design's levelization (its levels, combinations, columns and row buffers).
enum class LevelizeResult {
  kDone,                // the design is ready for reading observations
  kNoUsableObservation, // a CLASS variable has no level or a continuous variable no range
  kRefNotALevel,        // a REF= text is not a level of its variable (message issued)
  kConstructedFailed,   // the constructed effects of the design could not be set up
};

// The BY group's set-up (levels, designs, parameter layout, equation objects).
enum class SetupResult {
  kReady,      // the group is set up: its tables and its data pass follow
  kSkipGroup,  // the group cannot be used (no usable observation, a design without levels):
               // the loop writes its OUTPUT rows without fit statistics and goes to the next
};

// The BY group's data pass (the observations read once into the utility files).
enum class PassResult {
  kDone,       // the pass read the group (its counts may still show no usable observation)
  kSkipGroup,  // a utility file could not be made or reset: the group is skipped
};

// The BY group's fit.
enum class FitOutcome {
  kDone,           // a fit with reportable results: the result tables follow
  kSkipGroup,      // no equations to solve, or X'X singular: the group is skipped
  kNotReportable,  // the fit ended without reportable results (not converged, no free
                   // parameter, an optimizer failure, a missing residual variance) and said
                   // so; the OUTPUT rows carry the statistics of the last point it reached
};
