// Structured exceptions: the floating-point overflow, zero-division and invalid-operation
// conditions and the module's one custom code. The module raises them and catches none;
// the host's error path reports them and ends the step (status 1012). A raise returns
// only when no host path is installed (unit tests of pure routines), and the caller then
// goes on as if execution were continued.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kExceptionFltDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kExceptionFltInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kExceptionFltOverflow = 0xC0000091;
inline constexpr std::uint32_t kExceptionNegativeBasePower = 0xE0000001;

using StructuredExceptionHandler = void (*)(std::uint32_t code);

// Installs the routine that reports a raised exception (null: raises only return).
void set_structured_exception_handler(StructuredExceptionHandler handler);

// Raises the exception `code` (continuable, no arguments).
void raise_structured_exception(std::uint32_t code);
