// Allocation through the host's allocators (see host_memory.h).
#include "host/host_memory.h"

#include "host/module_globals.h"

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
