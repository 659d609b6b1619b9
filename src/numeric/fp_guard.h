// The floating-point guard around the module's BLAS calls: the call runs with every
// exception masked and rounding to nearest; the flags it raised are reported afterwards
// (overflow, else zero division, else invalid operation: one at most) through
// raise_structured_exception, after the caller's environment has been put back.
#pragma once

#include <cstdint>

// MXCSR for the guarded call: all six exceptions masked, flags clear, round to nearest.
inline constexpr std::uint32_t kGuardedCallCsr = 0x1F80;

// Saves the caller's MXCSR and loads kGuardedCallCsr.
std::uint32_t enter_fp_guard();

// Reads the flags of the guarded call, restores `saved`, then raises at most one
// structured exception for them (overflow before zero division before invalid).
void leave_fp_guard(std::uint32_t saved);

// While alive, guarded calls on the constructing thread record the first exception code
// here instead of raising it. Pool workers use it so that the step's thread raises.
class DeferredFpException {
 public:
  DeferredFpException();
  ~DeferredFpException();
  DeferredFpException(const DeferredFpException&) = delete;
  DeferredFpException& operator=(const DeferredFpException&) = delete;
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_ = 0;
  std::uint32_t* previous_;
};

// The structured-exception code for the status flags of `csr`, or 0 when none applies.
std::uint32_t fp_exception_for_flags(std::uint32_t csr);

// Fortran BLAS (arguments by reference, 32-bit integers): level 1 only. Its level-3 routines
// take a work buffer that, where memory is short, they wait for without end.
extern "C" {
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
int idamax_(const int* n, const double* x, const int* incx);
}
