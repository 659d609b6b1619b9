// The AR(1) covariance block s r^|i-k| in packed storage, shared by the G blocks of RANDOM
// AR(1) terms and the R blocks of a REPEATED AR(1) structure.
#pragma once

#include <cstdint>

// Writes the order-t block (lower triangle by rows) with variance s and correlation r.
void form_ar1_block(double s, double r, std::int32_t t, double* block);
