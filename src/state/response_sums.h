// Sums of the response over the usable observations of one BY group. The data pass fills
// them; the SimpleStatistics and FitStatistics tables read them. Means are missing when
// their divisor is 0.
#pragma once

struct ResponseSums {
  double mean;                   // unweighted mean
  double weighted_mean;          // weighted mean (the mean without WEIGHT)
  double uncorrected_ss;         // sum of y^2
  double corrected_ss;           // sum of (y - mean)^2: the sum of squared deviations
  double weighted_uncorrected_ss;
  double weighted_corrected_ss;
  double minimum;
  double maximum;
  // About the fixed columns' least-squares fit X c (mme/response_shift.h): the sums of squared
  // residuals, unweighted and weighted, and N less the columns the fit kept. Missing without it.
  double fitted_ss;
  double weighted_fitted_ss;
  double fitted_df;
};
