// Host memory: the main and secondary allocators (blocks live for the step), pools made by
// host_create_pool / host_create_session_pool (released as a whole, single frees allowed),
// host_reallocate and the available-memory query. Flag 0x1000 never returns null: the host
// ends the step with 1016 itself. Flag 0x0002 zero-fills. A test switch fails the N-th request.
// Pools are arenas (bump allocation in 64 KiB chunks, single frees are no-ops) except in
// sanitizer builds, where every block is its own allocation so overruns are caught.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qor/abi/large_pages.h"
#include "runtime_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define QOR_POOL_ARENAS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_POOL_ARENAS 0
#endif
#endif
#ifndef QOR_POOL_ARENAS
#define QOR_POOL_ARENAS 1
#endif

struct TrackedAllocator {
  HostAllocator abi;  // first: the module sees only this
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> blocks;  // blocks of a tracked allocator
  bool arena = false;                             // a pool served from chunks
  std::vector<char*> chunks;
  char* cursor = nullptr;
  char* limit = nullptr;
};

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kBlockHeader = 16;  // the block's size, keeping 16-byte alignment
constexpr std::size_t kLargePageBlockBytes = std::size_t{4} << 20;

// A block of `bytes` from the arena (the caller holds the mutex); null without memory.
char* arena_allocate(TrackedAllocator* a, std::size_t bytes) {
  std::size_t need = kBlockHeader + ((bytes + 15) & ~std::size_t{15});
  char* p;
  if (need > kChunkBytes / 4) {
    p = static_cast<char*>(std::malloc(need));
    if (p == nullptr) return nullptr;
    // A large block is filled (zeroed or written) right after: on huge pages, its first touch
    // costs one fault per 2 MB instead of one per 4 KB.
    if (need >= kLargePageBlockBytes) qor::abi::advise_large_pages(p, need);
    a->chunks.push_back(p);
  } else {
    if (a->cursor == nullptr || static_cast<std::size_t>(a->limit - a->cursor) < need) {
      char* chunk = static_cast<char*>(std::malloc(kChunkBytes));
      if (chunk == nullptr) return nullptr;
      a->chunks.push_back(chunk);
      a->cursor = chunk;
      a->limit = chunk + kChunkBytes;
    }
    p = a->cursor;
    a->cursor += need;
  }
  std::memcpy(p, &bytes, sizeof bytes);
  return p + kBlockHeader;
}

std::size_t arena_block_size(const void* block) {
  std::size_t bytes;
  std::memcpy(&bytes, static_cast<const char*>(block) - kBlockHeader, sizeof bytes);
  return bytes;
}

bool should_fail(HostRuntime& rt) {
  long left = rt.fail_countdown.load();
  while (left > 0) {
    if (rt.fail_countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  }
  return false;
}

void* tracked_allocate(TrackedAllocator* a, std::int64_t size, std::int64_t flags) {
  HostRuntime& rt = host_runtime();
  void* block = nullptr;
  if (size >= 0 && !should_fail(rt)) {
    std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 1;
    if (a->arena) {
      std::lock_guard<std::mutex> lock(a->mutex);
      block = arena_allocate(a, bytes);
      if (block != nullptr && (flags & kAllocZeroFill)) std::memset(block, 0, bytes);
      if (block != nullptr) return block;
    } else {
      block = (flags & kAllocZeroFill) ? std::calloc(1, bytes) : std::malloc(bytes);
    }
  }
  if (block == nullptr) {
    note_refused_request(rt, static_cast<long long>(size));
    if (flags & kAllocNeverNull) host_end_step(kStatusOutOfMemory);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(a->mutex);
  a->blocks[block] = static_cast<std::size_t>(size);
  return block;
}

void* allocate_routine(HostAllocator* self, std::int64_t size, std::int64_t flags) {
  return tracked_allocate(reinterpret_cast<TrackedAllocator*>(self), size, flags);
}

std::int64_t free_routine(HostAllocator* self, void* block, std::int64_t, std::int64_t) {
  if (block == nullptr) return 0;
  auto* a = reinterpret_cast<TrackedAllocator*>(self);
  if (a->arena) return 0;  // arena blocks go with the pool
  std::lock_guard<std::mutex> lock(a->mutex);
  auto it = a->blocks.find(block);
  if (it == a->blocks.end()) return 0;  // not ours (or freed already): never free twice
  a->blocks.erase(it);
  std::free(block);
  return 0;
}

TrackedAllocator* new_allocator() {
  auto* a = new TrackedAllocator;
  a->abi.allocate = &allocate_routine;
  a->abi.free = &free_routine;
  return a;
}

void free_all_blocks(TrackedAllocator* a) {
  std::lock_guard<std::mutex> lock(a->mutex);
  for (auto& [block, size] : a->blocks) std::free(block);
  a->blocks.clear();
  for (char* chunk : a->chunks) std::free(chunk);
  a->chunks.clear();
  a->cursor = a->limit = nullptr;
}

TrackedAllocator* new_pool(HostRuntime& rt) {
  TrackedAllocator* pool = new_allocator();
  pool->arena = QOR_POOL_ARENAS != 0;
  std::lock_guard<std::mutex> lock(rt.pools_mutex);
  rt.pools.insert(pool);
  return pool;
}

void destroy_pool(HostAllocator* abi) {
  if (abi == nullptr) return;
  HostRuntime& rt = host_runtime();
  auto* pool = reinterpret_cast<TrackedAllocator*>(abi);
  {
    std::lock_guard<std::mutex> lock(rt.pools_mutex);
    if (rt.pools.erase(pool) == 0) return;  // unknown or destroyed already
  }
  free_all_blocks(pool);
  delete pool;
}

HostAllocator* create_pool(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  HostRuntime& rt = host_runtime();
  if (should_fail(rt)) {
    note_refused_request(rt, 1024LL);
    host_end_step(kStatusOutOfMemory);
  }
  return &new_pool(rt)->abi;
}

std::int32_t create_session_pool(HostAllocator** out, std::int64_t, std::int64_t, std::int64_t,
                                 void*) {
  HostRuntime& rt = host_runtime();
  if (out == nullptr) return -1;
  if (should_fail(rt)) {
    note_refused_request(rt, 1024LL);
    return -1;
  }
  *out = &new_pool(rt)->abi;
  return 0;
}

void* reallocate(HostAllocator* abi, void* old, std::int64_t, std::int64_t size, std::int64_t flags) {
  auto* a = reinterpret_cast<TrackedAllocator*>(abi);
  std::size_t old_size = 0;
  if (old != nullptr && a->arena) {
    old_size = arena_block_size(old);
  } else if (old != nullptr) {
    std::lock_guard<std::mutex> lock(a->mutex);
    auto it = a->blocks.find(old);
    if (it != a->blocks.end()) old_size = it->second;
  }
  void* block = tracked_allocate(a, size, flags);
  if (block == nullptr) return nullptr;
  if (old != nullptr) {
    std::size_t keep = old_size < static_cast<std::size_t>(size) ? old_size : static_cast<std::size_t>(size);
    std::memcpy(block, old, keep);
    free_routine(abi, old, -1, 4);
  }
  return block;
}

// The first number of a file's first line, or -1 ("max" and an absent file read as none).
long long first_number(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  long long value = -1;
  if (std::fscanf(f, "%lld", &value) != 1) value = -1;
  std::fclose(f);
  return value;
}

// The machine's memory that work can take: MemAvailable (free memory and the caches the
// kernel gives back), else the free pages.
long long machine_available_bytes() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    long long kilobytes = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "MemAvailable: %lld kB", &kilobytes) == 1) break;
    }
    std::fclose(f);
    if (kilobytes > 0) return kilobytes * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<long long>(pages) * page : (1LL << 30);
}

// The memory available for work areas: the machine's, and no more than the room left under
// the process's address-space limit (ulimit -v) and under its control group's memory limit.
// The address space in use counts the heap's free bytes (the reserve the runner makes for its
// blocks is mapped whole, and serves allocations without mapping more).
void available_memory(std::int32_t* units, std::int64_t) {
  if (units == nullptr) return;
  long long bytes = machine_available_bytes();
  const long page = sysconf(_SC_PAGESIZE);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const long long mapped = page > 0 ? first_number("/proc/self/statm") * page : -1;
    const long long heap_free = static_cast<long long>(mallinfo2().fordblks);
    const long long room = static_cast<long long>(limit.rlim_cur) - (mapped > 0 ? mapped : 0) + heap_free;
    bytes = std::min(bytes, std::max(room, 0LL));
  }
  const long long group_limit = first_number("/sys/fs/cgroup/memory.max");
  if (group_limit > 0) {
    const long long used = first_number("/sys/fs/cgroup/memory.current");
    bytes = std::min(bytes, std::max(group_limit - (used > 0 ? used : 0), 0LL));
  }
  long long n = bytes / 256;
  *units = n > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(n);
}

}  // namespace

void create_step_allocators(HostRuntime* rt) {
  if (rt->main_allocator == nullptr) rt->main_allocator = new_allocator();
  if (rt->secondary_allocator == nullptr) rt->secondary_allocator = new_allocator();
  rt->interface.main_allocator = &rt->main_allocator->abi;
  rt->interface.secondary_allocator = &rt->secondary_allocator->abi;
}

void release_step_memory(HostRuntime* rt) {
  if (rt->main_allocator != nullptr) free_all_blocks(rt->main_allocator);
  if (rt->secondary_allocator != nullptr) free_all_blocks(rt->secondary_allocator);
  std::set<TrackedAllocator*> pools;
  {
    std::lock_guard<std::mutex> lock(rt->pools_mutex);
    pools.swap(rt->pools);
  }
  for (TrackedAllocator* pool : pools) {
    free_all_blocks(pool);
    delete pool;
  }
}

void destroy_allocators(HostRuntime* rt) {
  release_step_memory(rt);
  delete rt->main_allocator;
  delete rt->secondary_allocator;
  rt->main_allocator = nullptr;
  rt->secondary_allocator = nullptr;
  rt->interface.main_allocator = nullptr;
  rt->interface.secondary_allocator = nullptr;
}

void note_refused_request(HostRuntime& rt, long long bytes) {
  std::lock_guard<std::mutex> lock(rt.refusal_mutex);
  rt.refused_bytes = bytes < 0 ? 0 : bytes;
}

void report_out_of_memory(HostRuntime& rt) {
  long long bytes;
  {
    std::lock_guard<std::mutex> lock(rt.refusal_mutex);
    bytes = rt.refused_bytes;
    if (bytes < 0 && rt.memory_reported) return;
    rt.refused_bytes = -1;
    rt.memory_reported = true;
  }
  try {
    if (bytes >= 0) {
      issue_host_message(rt, 1, 2, bytes);
    } else {
      issue_host_message(rt, 1, 15);
    }
  } catch (const std::bad_alloc&) {
    // No memory left even for the message's own text: its fixed words go to the log as they
    // are, so that the step still says why it ended.
    std::lock_guard<std::mutex> lock(rt.messages_mutex);
    *rt.log << "ERROR: Out of memory: the step cannot go on.\n";
    rt.log->flush();
    rt.step_error_issued.store(true, std::memory_order_relaxed);
  }
}

void host_report_out_of_memory(HostRuntime* rt) { report_out_of_memory(*rt); }

void reset_memory_reports(HostRuntime& rt) {
  std::lock_guard<std::mutex> lock(rt.refusal_mutex);
  rt.refused_bytes = -1;
  rt.memory_reported = false;
}

void host_fail_nth_allocation(HostRuntime* rt, long n) { rt->fail_countdown.store(n > 0 ? n : 0); }

void install_memory_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  create_step_allocators(rt);
  host_register_op<op::host_create_pool>(rt, &create_pool);
  host_register_op<op::host_create_session_pool>(rt, &create_session_pool);
  host_register_op<op::host_destroy_pool>(rt, &destroy_pool);
  host_register_op<op::host_reallocate>(rt, &reallocate);
  host_register_op<op::host_available_memory>(rt, &available_memory);
}
