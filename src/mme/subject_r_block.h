// The R block of one subject in one group: the group's R block restricted to the repeated
// levels the subject's records carry, in record order. Used per subject when the equations
// with a REPEATED structure are assembled.
#pragma once

#include <cstdint>

// True when the subject's t records carry every one of the n levels in level order, so the
// group's own inverse serves the subject.
bool covers_levels_in_order(const std::int32_t* levels, std::int32_t t, std::int32_t n);

// Writes the order-t block (lower triangle by rows) whose element (j, k) is element
// (levels[j], levels[k]) of the formed, not inverted, group block of order n. Returns false,
// writing nothing, when a level lies outside 0 .. n - 1.
bool restrict_r_block(const double* group_block, std::int32_t n, const std::int32_t* levels,
                      std::int32_t t, double* out);
