// Modified Bessel function of the first kind I_ν(x) for real ν >= 0 and x >= 0, as the
// value, the exponentially scaled value or the logarithm: power series, Debye's uniform
// expansion with backward recurrence, or the large-argument expansion.
#pragma once

// One evaluation; zeroed and filled by the caller (x, order, form).
struct BesselRequest {
  double x = 0;                  // argument (input)
  double half_x = 0;             // x/2
  double quarter_x_squared = 0;  // (x/2)²
  double order = 0;              // ν (input)
  double order_fraction = 0;     // μ = ν - trunc(ν)
  double two_over_x = 0;         // 2/x
  double working_order = 0;      // order of the current evaluation
  double log_upper = 0, log_lower = 0;  // logs of the backward recurrence's starting values
  double result = 0;             // output, in the form asked for
  int order_integer = 0;         // trunc(ν)
  int recurrence_start = 0;      // k₀ of the backward recurrence
  int scaled = 0;                // the method gave log(e^-x I_ν(x))
  int form = 0;                  // 0: I_ν(x); 1: e^-x I_ν(x); 2: log I_ν(x)
  int inaccurate = 0;            // a series reached its term limit, or the value overflowed
};

// 0 success; 1 when x < 0, ν < 0 or NaN (result -1.7976931348623157e308, inaccurate set),
// or when forms 0 and 1 would overflow (result holds the log, inaccurate set).
int log_bessel_i(BesselRequest* request);

// log I_ν(z) for ν > -1 (orders below 0 from ν + 1 and ν + 2 by the recurrence
// I_ν = I_{ν+2} + (2(ν + 1)/z) I_{ν+1}). 0, or 1 when the evaluation fails.
int log_bessel_i_extended(double z, double order, double* log_value);
