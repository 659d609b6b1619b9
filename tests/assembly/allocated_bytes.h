// Bytes the process's allocator has handed out and not taken back, for tests that bound the
// memory a computation holds: AddressSanitizer's allocator in the sanitizer tree, the C
// library's arenas and mappings elsewhere.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QOR_TEST_ASAN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_TEST_ASAN_ALLOCATOR 1
#endif
#endif
#if defined(QOR_TEST_ASAN_ALLOCATOR)
// The sanitizer runtime's allocator statistics (not every compiler ships the header that
// declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

inline std::int64_t allocated_bytes() {
#if defined(QOR_TEST_ASAN_ALLOCATOR)
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}
