// Large buffers on 2 MB pages. Every first touch of a 4 KB page is a fault, and under a
// virtual machine that keeps its own copy of the page tables a fault costs tens of
// microseconds: a buffer of 100 MB filled once paid more for its faults than for its
// contents. Buffers written once and read many times (the utility files' records, the data
// set's columns, the per-row level codes) ask the kernel for transparent huge pages, which
// take one fault per 2 MB. The kernel may refuse (huge pages off, memory fragmented); the
// buffer then works as before on small pages. Shared by the host and the module.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace qor::abi
