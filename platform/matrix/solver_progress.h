// How far the long steps of a sparse operation have come, for the procedure's progress
// routine (MatrixContext::progress_callback). An operation sets the routine of its object for
// the calling thread while it runs; the steps tell it from that thread.
#pragma once

#include <cstdint>

#include "qor/abi/matrix_extension.h"

namespace qor::matrix {

// Sparse columns factored between two calls of the routine.
inline constexpr int32_t kProgressColumns = 256;

// The routine of `m`'s context (if any) hears the steps of this thread until the scope ends.
class ProgressScope {
 public:
  explicit ProgressScope(const abi::MatrixObject* m);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  abi::MatrixProgressCallback callback_;
  void* proc_state_;
};

// Tells the routine in scope (if any) that `done` of `total` columns of `step` are done.
void note_progress(abi::MatrixProgressStep step, int64_t done, int64_t total);

}  // namespace qor::matrix
