// A trivial "zqesm": creates and releases per-group contexts and nothing else. It stands in
// until the matrix extension registers the real one under the same name.
#include <atomic>

#include "qor/host/extensions.h"
#include "runtime_internal.h"

namespace {

struct TrivialContext;

// The context's factory table: its first routine releases the context into its cell.
struct TrivialFactory {
  void (*release)(TrivialContext** cell, TrivialContext* context);
};

struct TrivialContext {
  const TrivialFactory* factory;
  void** callback_cell;
};

struct TrivialExtension {
  HostExtension abi;
};

void release_context(TrivialContext** cell, TrivialContext* context) {
  if (cell != nullptr && *cell == context) *cell = nullptr;
  delete context;
}

constexpr TrivialFactory kFactory{&release_context};

std::int32_t create_context(HostExtension*, TrivialContext** out) {
  if (out == nullptr) return 100;
  *out = new TrivialContext{&kFactory, nullptr};
  return 0;
}

void release_extension(HostExtension* extension) {
  delete reinterpret_cast<TrivialExtension*>(extension);
}

HostExtension* create_trivial_matrix_extension(HostRuntime*) {
  auto* e = new TrivialExtension{};
  e->abi.release = &release_extension;
  e->abi.create_context = reinterpret_cast<HostRoutine>(&create_context);
  return &e->abi;
}

const bool g_registered = [] {
  host_register_fallback_extension("zqesm", &create_trivial_matrix_extension);
  return true;
}();

}  // namespace
