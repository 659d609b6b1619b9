// Elementary functions that every distribution rests on: log(1 + x), e^x - 1, the
// Stirling remainder, log Γ and log B. Pure functions; a NaN argument (every host
// missing value among them) gives the host missing value.
#pragma once

// log(1 + x), accurate near 0.
double log_one_plus(double x);

// e^x - 1, accurate near 0.
double exp_minus_one(double x);

// Remainder of Stirling's formula, log Γ(x) - ((x - 1/2) log x - x + log √(2π)),
// by the first six terms of the series; meant for x of about 15 and more.
double stirling_term(double x);

// log Γ(x) for x > 0; -99 when x is at most the smallest normal double.
double log_gamma(double x);

// log B(a, b); 99 when a or b is not positive.
double log_beta(double a, double b);
