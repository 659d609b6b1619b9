// The containment memo of a design with constructed effects: a copy of the fixed-effects
// cross products X'X for the numerical containment test, and the cache of effect
// relations that the Type III builder fills. Made with the estimability basis of a BY
// group, freed before the next BY group is set up.
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"

struct DesignDescription;

struct ContainmentMemo {
  double* cross_products;      // packed X'X of order `order`, taken before any sweep
  std::int32_t** relations;    // effect_count rows of effect_count cells, -99 not yet known
  HostAllocator* allocator;    // made the memo; frees everything in it
  std::int32_t order;          // p
  std::int32_t effect_count;   // n
};

inline constexpr std::int32_t kRelationUnknown = -99;

// Gives every effect of the design that has constructed pieces a pointer to one shared
// memo holding a copy of x (packed, order p). A null allocator means the host's main
// allocator. Returns 0, or 1 when an allocation fails, when p(p+1)/2 is 0 or when the
// design has no effects.
int alloc_containment_memo(DesignDescription* design, const double* x, int p, HostAllocator* allocator);

// Frees the design's memo (once) and clears every effect's pointer to it.
void free_containment_memo(DesignDescription* design);
