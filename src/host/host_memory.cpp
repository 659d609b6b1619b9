// Allocation through the host's allocators (see host_memory.h).
#include "host/host_memory.h"

#include <cstring>
#include <limits>

#include "host/host_ops.h"
#include "host/module_globals.h"
#include "host/step_codes.h"

// These routines call through the function pointers of a HostAllocator record and hand that record
// back as the first argument. alloc_pool_zeroed goes through pool_alloc, whose size is 32 bits
// wide.
void* pool_alloc(HostAllocator* allocator, std::int32_t size, std::int32_t flags) {
  return allocator->allocate(allocator, static_cast<std::int64_t>(size), static_cast<std::int64_t>(flags));
}

void host_free(HostAllocator* allocator, void* block, std::int64_t, std::int64_t) {
  allocator->free(allocator, block, -1, 4);
}

void* alloc_main_zeroed(std::int64_t size) {
  HostAllocator* main = module_interface()->main_allocator;
  return main->allocate(main, size, kAllocTaggedZeroedNeverNull);
}

void* alloc_pool_zeroed(HostAllocator* pool, std::int64_t bytes) {
  if (bytes <= 0) return nullptr;
  // The range test comes before the cast, so a size of 2^31 ends the step instead of wrapping to a
  // negative request.
  void* block = pool != nullptr && bytes <= std::numeric_limits<std::int32_t>::max()
                    ? pool_alloc(pool, static_cast<std::int32_t>(bytes), 0)
                    : nullptr;
  if (block == nullptr) {
    end_step(kOutOfMemory);
  }
  std::memset(block, 0, static_cast<std::size_t>(bytes));
  return block;
}
