// The coded choices of a step: how the covariance parameters are fitted, the denominator
// degrees of freedom, the kind of model and how BLUP solves the equations. The statement
// readers and the BY-group set-up write them; every later room reads them. Each value is the
// code the statements give it, so that the state dump shows the same numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// METHOD=: how the covariance parameters are estimated.
enum class FitMethod : std::int32_t {
  kReml = 1,    // REML by the optimization library (the default)
  kEmReml = 3,  // EM-REML iterations
};

// DDFM=: the denominator degrees of freedom of the tests and intervals.
enum class Ddfm : std::int32_t {
  kUnresolved = -1,  // until the statement readers resolve the default
  kResidual = 2,     // RESIDUAL (the default)
  kNone = 3,         // NONE: infinite degrees of freedom
};

// Which random parts the model has.
enum class ModelKind : std::int32_t {
  kFixedOnly = 0,          // no RANDOM effect and no REPEATED statement, or a set-up that finds
                           // no covariance parameter beyond the residual
  kRandom = 2,             // RANDOM effects only
  kRepeated = 3,           // a REPEATED statement only
  kRandomAndRepeated = 4,  // both
};

// The kind of model the statements give: RANDOM effects, a REPEATED statement, both or neither.
constexpr ModelKind statements_model_kind(bool random, bool repeated) {
  if (random) return repeated ? ModelKind::kRandomAndRepeated : ModelKind::kRandom;
  return repeated ? ModelKind::kRepeated : ModelKind::kFixedOnly;
}

// BLUP METHOD=: how the mixed-model equations are solved when BLUP is given.
enum class BlupMethod : std::int32_t {
  kNone = 0,    // no BLUP statement option
  kDirect = 1,  // DIRECT: factor the equations
  kIoc = 2,     // IOC: iterate on the coefficient matrix (the default with BLUP)
  kIod = 3,     // IOD: iterate over the data without forming the equations
  kCount,
};

// The BLUP methods' names, as the convergence messages give them.
inline constexpr std::array<const char*, 4> kBlupMethodNames = {
    "",        // kNone
    "DIRECT",  // kDirect
    "IOC",     // kIoc
    "IOD",     // kIod
};
static_assert(kBlupMethodNames.size() == static_cast<std::size_t>(BlupMethod::kCount));

// The statement code of a choice, as the state dump and the message numbers use it.
template <typename Kind>
constexpr std::int32_t code_of(Kind kind) {
  static_assert(std::is_enum_v<Kind>);
  return static_cast<std::int32_t>(kind);
}
