// Faulting in the heap reserve ahead of its use (see qor/host/parallel.h).
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "qor/abi/large_pages.h"
#include "qor/host/parallel.h"

namespace qor::host {

void warm_heap(std::size_t bytes) {
  char* start = abi::heap_reserve_start();
  if (start == nullptr || bytes == 0) return;
  bytes = std::min(bytes, abi::kHeapReserveBytes);
  // Whole pages of the reserve; a page the process has touched already costs nothing here, and
  // the contents of a page are never changed. One large page per call: a call holds the
  // process's memory map for its whole range, and the step's thread must not wait that long to
  // map or unmap a file.
  const auto page = static_cast<std::uintptr_t>(abi::kLargePageBytes);
  const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  try {
    std::thread([first, bytes, page] {
      for (std::uintptr_t at = first; at < first + bytes; at += page) {
        const std::uintptr_t length = std::min<std::uintptr_t>(page, first + bytes - at);
        if (::madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare (memory or processes exhausted): the pages fault in on first use.
  }
}

}  // namespace qor::host
