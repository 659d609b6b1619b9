// The library's log sink: one process-wide writer, installed by the host after loading.
#include "bridge_log.h"

#include <cstdarg>
#include <cstdio>

#include "qor/abi/optimizer_bridge.h"

namespace {
// Formats printf-style notes into a fixed buffer and hands each to the installed writer, or to
// standard error while the writer is null.
BridgeLogWriter g_writer = nullptr;
void* g_writer_context = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) void bridge_set_log_writer(BridgeLogWriter writer,
                                                                             void* context) {
  g_writer = writer;
  g_writer_context = context;
}

void write_note(NoteSeverity severity, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // The write is bounded by the buffer, so a note longer than 511 characters is cut there and
  // still ends in a terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_writer) {
    g_writer(g_writer_context, static_cast<int>(severity), text);
    return;
  }
  static constexpr const char* kPrefix[] = {"NOTE: ", "WARNING: ", "ERROR: "};
  std::fprintf(stderr, "%s%s\n", kPrefix[static_cast<int>(severity)], text);
}
