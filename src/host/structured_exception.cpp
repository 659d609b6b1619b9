// Routes structured exceptions raised by numeric code to the handler installed at load.
#include "host/structured_exception.h"

#include <atomic>

namespace {
std::atomic<StructuredExceptionHandler> g_handler{nullptr};
}

void set_structured_exception_handler(StructuredExceptionHandler handler) {
  g_handler.store(handler, std::memory_order_release);
}

void raise_structured_exception(std::uint32_t code) {
  StructuredExceptionHandler handler = g_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler(code);
}
