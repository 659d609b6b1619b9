// Relations of two lists of fixed-size elements (variable positions, piece indexes)
// compared bytewise: equal, one a part of the other, or neither; plus the search and
// pairing of equal elements that the containment rules and the row builders share.
#pragma once

#include <cstdint>

// Relation codes of two effects or two lists.
inline constexpr int kRelationSame = 0;
inline constexpr int kRelationWithin = -1;    // the first lies within the second
inline constexpr int kRelationContains = 1;   // the first contains the second
inline constexpr int kRelationUnrelated = 999;

// Counting multiplicities: 0 equal, -1 x a proper part of y, 1 y a proper part of x,
// 999 otherwise (so x against x*x is 999; two empty lists are equal).
int set_relation(const void* x, int x_count, const void* y, int y_count, int element_size);

// The same on membership only (lists of distinct elements).
int distinct_set_relation(const void* x, int x_count, const void* y, int y_count, int element_size);

// Index of the first element equal to key, or count when there is none.
int find_element(const void* list, int count, const void* key, int element_size);

// Pairs (i, k) with x[i] equal to y[k], i ascending then k ascending: the m-th pair
// writes i to x_indexes[m] and k to y_indexes[m] (either may be null). Returns the count.
int pair_equal_elements(const void* x, int x_count, std::int32_t* x_indexes, const void* y, int y_count,
                        std::int32_t* y_indexes, int element_size);
