// The host's sweep of one pivot of a packed symmetric matrix (vector 11, slot 2).
#pragma once

#include <cstdint>

// Sweeps pivot k of the packed lower-by-rows matrix a (order n) in place and toggles
// status[k] between '0' and '1'. Refused (nothing changes) when k is outside [0, n),
// when A_kk <= tol for tol >= 0, or when |A_kk| <= -tol for tol < 0. work: n doubles.
void sweep_packed_pivot(double* a, std::int32_t k, std::int32_t n, char* status, double* work,
                        double tol);
