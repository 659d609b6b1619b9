// The Coef table of an E option: the coefficients of one hypothesis or linear function,
// one table row per design column and one numeric column per L row.
#pragma once

#include <cstdint>

#include "inference/l_matrix.h"

struct GroupWork;
struct StepOptions;

// Writes the Coef table titled by `title` (length characters) for the rows of `l`. With
// `random_part` the random-effects columns follow the fixed ones (with Group and Subject
// columns); `full_stride` says the rows hold p + q coefficients rather than p.
// Coefficients below ZETA in magnitude are shown as 0.
void write_coef_table(const StepOptions& options, GroupWork& work, const char* title, std::int32_t length,
                      const LMatrix* l,
                     std::uint8_t random_part, std::uint8_t full_stride);
