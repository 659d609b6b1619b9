// The shared forms of allocate and free for any host allocator (main, secondary, pools).
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"

// allocate(allocator, size, flags) with size and flags widened to 64 bits. With flag 0x1000
// the host does not return without memory; otherwise the caller tests the result.
void* pool_alloc(HostAllocator* allocator, std::int32_t size, std::int32_t flags);

// free(allocator, block, -1, 4). Returns 0.
int host_free(HostAllocator* allocator, void* block, std::int64_t, std::int64_t);

// A zero-filled block from the main allocator (flags 0x3006): never null.
void* alloc_main_zeroed(std::int64_t size);
