// A trivial "zqesm": creates and releases per-group contexts and nothing else. It stands in
// until the matrix extension registers the real one under the same name.
#include <atomic>

#include "qor/abi/matrix_extension.h"
#include "qor/host/extensions.h"
#include "runtime_internal.h"

namespace {

using qor::abi::MatrixContext;

struct TrivialExtension {
  HostExtension abi;
};

// Releases the context its cell holds; it makes no objects.
std::int32_t release_context(MatrixContext* context, void* cell) {
  if (context == nullptr || cell == nullptr) return qor::abi::kMatrixMissing;
  void*& held = *static_cast<void**>(cell);
  if (held != context) return held == nullptr ? qor::abi::kMatrixOk : qor::abi::kMatrixMissing;
  held = nullptr;
  delete context;
  return qor::abi::kMatrixOk;
}

constexpr qor::abi::MatrixFactory kFactory{&release_context, nullptr, nullptr, nullptr};

std::int32_t create_context(HostExtension*, MatrixContext** out) {
  if (out == nullptr) return qor::abi::kMatrixMissing;
  auto* context = new MatrixContext{};
  context->factory = &kFactory;
  context->iteration_callback_cell = &context->iteration_callback;
  *out = context;
  return qor::abi::kMatrixOk;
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
