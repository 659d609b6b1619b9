// Large buffers on 2 MB pages. Every first touch of a 4 KB page is a fault, and under a
// virtual machine that keeps its own copy of the page tables a fault costs tens of
// microseconds: a buffer of 100 MB filled once paid more for its faults than for its
// contents. Buffers written once and read many times (the utility files' records, the data
// set's columns, the per-row level codes) ask the kernel for transparent huge pages, which
// take one fault per 2 MB. The kernel may refuse (huge pages off, memory fragmented); the
// buffer then works as before on small pages. Shared by the host and the module.
#pragma once

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Older system headers lack the advice that faults in a range's pages for writing (Linux 5.14).
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qor::abi {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Asks for huge pages over the whole 2 MB pages inside [data, data + bytes) of a mapping
// the caller owns (memory from malloc or new above its mapping threshold, for example).
inline void advise_large_pages(const void* data, std::size_t bytes) {
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kLargePageBytes - 1) & ~(std::uintptr_t{kLargePageBytes} - 1);
  const std::uintptr_t end = (first + bytes) & ~(std::uintptr_t{kLargePageBytes} - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A zeroed anonymous mapping of `bytes` (a multiple of kLargePageBytes) aligned at 2 MB and
// advised for huge pages; null when the system refuses it. Freed by unmap_large_pages.
inline void* map_large_pages(std::size_t bytes) {
  const std::size_t padded = bytes + kLargePageBytes;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t begin = (first + kLargePageBytes - 1) & ~(std::uintptr_t{kLargePageBytes} - 1);
  // Gives back the unaligned head and the tail beyond the buffer.
  if (begin > first) ::munmap(raw, begin - first);
  const std::uintptr_t tail = first + padded - (begin + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(begin + bytes), tail);
  ::madvise(reinterpret_cast<void*>(begin), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(begin);
}

inline void unmap_large_pages(void* data, std::size_t bytes) {
  if (data != nullptr) ::munmap(data, bytes);
}

// Heap a process reserves for its blocks on huge pages (address space: untouched pages cost
// no memory).
inline constexpr std::size_t kHeapReserveBytes = std::size_t{1} << 30;

// Where the heap reserve starts (null before keep_heap_on_large_pages, or when it did not
// set up the reserve): the process's blocks fill it from there on.
inline char*& heap_reserve_start() {
  static char* start = nullptr;
  return start;
}

// Puts the blocks of malloc and new on huge pages, for the process that sets its own allocator
// policy (the runner, first thing in main). By default a block of 128 KB or more is a mapping
// of its own: freed, it goes back to the system, and the next such block faults in every page
// again; and the heap grows and shrinks in small steps on small pages. Here every block below
// kHeapReserveBytes comes from the heap, the heap grows once by kHeapReserveBytes advised for
// huge pages, and it is not given back while the process runs (freed blocks are reused). The
// peak memory grows by the parts of 2 MB pages that a block only partly fills. Growth past the
// reserve is on small pages again, in the default steps. The loop threads take their blocks
// from this heap too: an arena of a thread's own lies on small pages and, never trimmed, keeps
// what the thread freed out of every other thread's reach (at 8 threads about a sixth more
// peak memory than on one). Skipped under the sanitizers, whose allocator does not take these
// settings.
inline void keep_heap_on_large_pages() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapReserveBytes)) == 0) return;
  ::mallopt(M_TRIM_THRESHOLD, INT_MAX);  // above the reserve: a free never trims it away
  ::mallopt(M_ARENA_MAX, 1);
  // A block larger than the heap's free top makes the heap grow now, by the block and the pad;
  // the pad goes back to its default after, so that a later growth asks for no more than it
  // needs.
  ::mallopt(M_TOP_PAD, static_cast<int>(kHeapReserveBytes));
  void* probe = std::malloc(kLargePageBytes);
  ::mallopt(M_TOP_PAD, 128 * 1024);
  const auto* end = static_cast<const char*>(::sbrk(0));
  const auto* first = static_cast<const char*>(probe);
  if (probe != nullptr && end != reinterpret_cast<const char*>(-1) && first < end) {
    advise_large_pages(first, static_cast<std::size_t>(end - first));
    heap_reserve_start() = static_cast<char*>(probe);
  }
  std::free(probe);
#endif
}

}  // namespace qor::abi
