// The shared forms of allocate and free for any host allocator (main, secondary, pools).
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"

// The flag words the module asks the host's allocators for (the flag bits are in
// host_interface.h). "Never null": the host ends the step rather than return without memory;
// "may fail": the caller tests the result. "Tagged" goes with every request to an allocator's
// own blocks; pool creation and reallocation take the untagged words.
inline constexpr std::int32_t kAllocZeroedNeverNull = kAllocNeverNull | kAllocPlain | kAllocZeroFill;
inline constexpr std::int32_t kAllocTaggedZeroedNeverNull = kAllocTagged | kAllocZeroedNeverNull;
inline constexpr std::int32_t kAllocTaggedNeverNull = kAllocTagged | kAllocNeverNull | kAllocPlain;
inline constexpr std::int32_t kAllocTaggedZeroedMayFail = kAllocTagged | kAllocPlain | kAllocZeroFill;
inline constexpr std::int32_t kAllocTaggedMayFail = kAllocTagged | kAllocPlain;

// allocate(allocator, size, flags) with size and flags widened to 64 bits.
void* pool_alloc(HostAllocator* allocator, std::int32_t size, std::int32_t flags);

// free(allocator, block, -1, 4).
void host_free(HostAllocator* allocator, void* block, std::int64_t, std::int64_t);

// A zero-filled block from the main allocator: never null.
void* alloc_main_zeroed(std::int64_t size);

// A zero-filled block of `pool` (a BY group's pool): null, with nothing said, for a size of
// zero or less; otherwise never null inside a step, since no pool, a size beyond what a pool
// hands out and a refused request each end the step with kOutOfMemory.
void* alloc_pool_zeroed(HostAllocator* pool, std::int64_t bytes);

// alloc_pool_zeroed for `count` records of T, at least one.
template <typename T>
T* alloc_pool_array(HostAllocator* pool, std::int64_t count) {
  return static_cast<T*>(alloc_pool_zeroed(pool, static_cast<std::int64_t>(sizeof(T)) * (count > 0 ? count : 1)));
}
