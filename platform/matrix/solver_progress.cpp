// The progress routine of the operation running on this thread (solver_progress.h).
#include "solver_progress.h"

namespace qor::matrix {
namespace {

// Keeps one progress routine per thread and calls it on request. A scope saves the thread's
// current routine, installs that of its matrix, and puts the saved one back when it ends, so
// nested scopes must end in reverse order on their own thread.
struct CurrentRoutine {
  abi::MatrixProgressCallback callback = nullptr;
  void* proc_state = nullptr;
};
thread_local CurrentRoutine current;

}  // namespace

ProgressScope::ProgressScope(const abi::MatrixObject* m) : callback_(current.callback), proc_state_(current.proc_state) {
  const abi::MatrixContext* ctx = m != nullptr ? m->context : nullptr;
  current.callback = ctx != nullptr ? ctx->progress_callback : nullptr;
  current.proc_state = m != nullptr ? m->proc_state : nullptr;
}

ProgressScope::~ProgressScope() {
  current.callback = callback_;
  current.proc_state = proc_state_;
}

void note_progress(abi::MatrixProgressStep step, int64_t done, int64_t total) {
  if (current.callback != nullptr) current.callback(current.proc_state, step, done, total);
}

}  // namespace qor::matrix
