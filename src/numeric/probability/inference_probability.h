// The probability functions that tests, estimates and confidence limits call: upper
// tails of F and chi-square, quantiles of t, normal and chi-square, and the log
// distribution functions of the (noncentral) F used by the overall ANOVA test.
// Pure and reentrant; failures are reported through the result, never raised.
#pragma once

// Log-scale results below this are probability 0 when exponentiated.
inline constexpr double kLogProbabilityFloor = -708.3964185;
// Status of log_prob_f for an invalid argument.
inline constexpr int kLogProbInvalid = 1234567;

// P(F > f) for the central F(d1, d2): in [0, 1]; -1 invalid argument (NaN included),
// -2 evaluation failed.
double prob_f_upper(double f, double d1, double d2);

// P(χ²_df > x); the host missing value on failure.
double prob_chisq_upper(double x, int df);

// p-quantile of Student's t with real df. 0 with *result stored; 1 failure (an invalid
// argument leaves *result untouched; a failed search leaves 0).
int quantile_t(double p, double df, double* result);

// p-quantile of the standard normal for p in [0, 1]; the host missing value outside.
double quantile_normal(double p);

// p-quantile of χ² with real df. 0 with *result stored, 1 failure.
int quantile_chisq(double p, double df, double* result);

// log P(F <= f) and log P(F > f) for F(d1, d2) with noncentrality λ. 0 success;
// kLogProbInvalid for an invalid argument (outputs untouched); otherwise the status of
// the last fallback tried (outputs then not to be used).
int log_prob_f(double f, double d1, double d2, double noncentrality, double* log_cdf,
               double* log_sf);
