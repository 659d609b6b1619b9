// The CPU-feature word that picks the wide-vector or the generic build of the
// performance-critical kernels. Initialised on first use; tests may force one path.
#pragma once

enum class CpuPath { generic, wide };

// The path the kernels take on this call (forced path, else detected once).
CpuPath active_cpu_path();

// The path of the packed row product: the forced path, else bit 0x20 of the host's
// capability word when the host handed one over (and the processor has the wide
// instructions), else the detected path.
CpuPath packed_row_cpu_path();

// Forces every dispatching kernel onto `path`; `reset_cpu_path` returns to detection.
void force_cpu_path(CpuPath path);
void reset_cpu_path();

// Attribute of the wide-vector build of a kernel.
#define QOR_WIDE_TARGET __attribute__((target("avx2")))

// Attribute of the build of a kernel that makes its std::fma calls with the processor's fused
// multiply-add (the generic build calls the maths library for each). The build fuses nothing
// else, so both builds make the same operations and give the same bits: GCC contracts products
// into later additions across statements under its default, and is told not to; clang
// contracts only within one expression.
#if defined(__clang__)
#define QOR_FUSED_TARGET __attribute__((target("fma")))
#else
#define QOR_FUSED_TARGET __attribute__((target("fma"), optimize("fp-contract=off")))
#endif

// Whether the fused-multiply-add build runs on this call: the wide path is active and the
// processor has fused multiply-add.
bool fused_multiply_add_path();

// Defines name_generic and name_wide, both running the always-inline name_body.
#define QOR_DEFINE_BUILDS(ret, name, params, args)              \
  ret name##_generic params { return name##_body args; }        \
  QOR_WIDE_TARGET ret name##_wide params { return name##_body args; }

// Calls the build of `name` that the active CPU path selects.
#define QOR_DISPATCH(name, args) \
  (active_cpu_path() == CpuPath::wide ? name##_wide args : name##_generic args)

#define QOR_ALWAYS_INLINE inline __attribute__((always_inline))
