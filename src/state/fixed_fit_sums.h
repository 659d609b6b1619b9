// Sums of the fixed-effects fit of a model without RANDOM and REPEATED statements. The fit
// driver writes them; the OverallANOVA and FitStatistics tables read them.
#pragma once

struct FixedFitSums {
  double model_ss;  // SST - SSE, 0 when negative or at most 1e-13
  double error_ss;  // weighted y'y - b'X'y, 0 at or below 1e-13
  double model_df;  // rank of the fixed-effects equations - 1 (the rank with NOINT)
  double error_df;  // n - rank of X
  double total_ss;  // corrected (uncorrected with NOINT) sum of squares of y, weighted with WEIGHT
};
