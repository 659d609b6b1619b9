// Where an entry of a packed symmetric matrix sits: the lower triangle stored by rows, entry
// (i, j) with j <= i at i (i + 1) / 2 + j. Every room indexes packed storage through these two.
#pragma once

#include <cassert>
#include <cstdint>

// Position of (i, j), 0 <= j <= i, in the packed lower triangle.
constexpr std::int64_t packed_lower_index(std::int64_t i, std::int64_t j) {
  assert(0 <= j && j <= i);
  return i * (i + 1) / 2 + j;
}

// Position of (i, j) in packed storage, symmetric in i and j: (j, i) when j > i.
constexpr std::int64_t packed_index(std::int64_t i, std::int64_t j) {
  return i >= j ? packed_lower_index(i, j) : packed_lower_index(j, i);
}
