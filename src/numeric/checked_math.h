// The module's power and exponential, and the binary-exponent helpers they rest on.
// They differ from the standard functions only at the edges of the double range:
// see each function. Pure and reentrant.
#pragma once

// x times 2^n by adding n to the exponent field of a normal x (sign and mantissa kept).
// +0.0 stays +0.0; a field past 2046 gives infinity (raising overflow), one below 1 gives +0.0.
double scale_binary_exponent(double x, int n);

// For a normal x: the mantissa m (0.5 <= |m| < 1, sign of x) with x = m * 2^e. For +0.0: 0, e = 0.
double split_binary_exponent(double x, int* e);

// e^x. Above 709.78271289339 raises the overflow exception (and returns infinity when
// execution goes on); below -708.3964185 gives +0.0, never a subnormal. A NaN is returned as is.
double exp_checked(double x);

// x^y. Integral exponents by repeated squaring; a negative base with a non-integral exponent
// raises the custom exception (1.7976931348623157e+308 when execution goes on); a non-integral
// power that overflows is the host missing value; underflow is +0.0.
double pow_checked(double x, double y);
