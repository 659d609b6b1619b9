// The floating-point guard: fixed environment for the BLAS call, flags turned into
// structured exceptions afterwards. Hardware traps are never unmasked; the caller's
// MXCSR (masks, flags, rounding) is restored before anything is raised.
#include "numeric/fp_guard.h"

#include <xmmintrin.h>

#include "host/structured_exception.h"

namespace {
constexpr std::uint32_t kFlagInvalid = 0x01;
constexpr std::uint32_t kFlagZeroDivide = 0x04;
constexpr std::uint32_t kFlagOverflow = 0x08;

// The deferral target of the calling thread, or null to raise.
thread_local std::uint32_t* t_deferred = nullptr;
}  // namespace

DeferredFpException::DeferredFpException() : previous_(t_deferred) { t_deferred = &code_; }

DeferredFpException::~DeferredFpException() { t_deferred = previous_; }

std::uint32_t enter_fp_guard() {
  std::uint32_t saved = _mm_getcsr();
  _mm_setcsr(kGuardedCallCsr);
  return saved;
}

std::uint32_t fp_exception_for_flags(std::uint32_t csr) {
  if (csr & kFlagOverflow) return kExceptionFltOverflow;
  if (csr & kFlagZeroDivide) return kExceptionFltDivideByZero;
  if (csr & kFlagInvalid) return kExceptionFltInvalidOperation;
  return 0;
}

void leave_fp_guard(std::uint32_t saved) {
  std::uint32_t after = _mm_getcsr();
  _mm_setcsr(saved);
  std::uint32_t code = fp_exception_for_flags(after);
  if (code == 0) return;
  if (t_deferred != nullptr) {
    if (*t_deferred == 0) *t_deferred = code;
    return;
  }
  raise_structured_exception(code);
}
