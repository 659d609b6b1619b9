// The standard normal distribution: Φ(x), both tails on the log scale, and the Mills
// ratio. Pure functions; used by the normal quantile and the normal approximations of
// the other distributions.
#pragma once

// Φ(x); the host missing value for a NaN argument.
double normal_cdf(double x);

// log Φ(x), log(1 - Φ(x)) and log φ(x), each tail accurate far out.
// 0, or 1 when the Mills ratio fails or x is NaN (outputs then not written).
int log_normal_tails(double x, double* log_cdf, double* log_sf, double* log_density);

// (1 - Φ(x)) / φ(x). 0, or 1 when the continued fraction has not converged in 100 steps
// (the last convergent is stored), when 1/φ(x) overflows or when x is NaN.
int mills_ratio(double x, double* result);

// erfc(t) for t >= 0 by Cody's rational approximations (three ranges).
double erfc_cody(double t);
