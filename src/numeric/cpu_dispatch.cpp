// Detects the wide vector instructions once and keeps the optional forced path.
#include "numeric/cpu_dispatch.h"

#include <atomic>

#include "host/module_globals.h"

namespace {
// 0 undetected, 1 generic, 2 wide; the forced path overrides when non-zero.
std::atomic<int> g_detected{0};
std::atomic<int> g_forced{0};

int detect_cpu_path() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? 2 : 1;
}

// The detected path, cached after the first call.
int detected_cpu_path() {
  // Relaxed order is enough: threads that race here each detect the same value, and no other data
  // is published through it.
  int detected = g_detected.load(std::memory_order_relaxed);
  if (detected == 0) {
    detected = detect_cpu_path();
    g_detected.store(detected, std::memory_order_relaxed);
  }
  return detected;
}
}  // namespace

CpuPath active_cpu_path() {
  int forced = g_forced.load(std::memory_order_relaxed);
  if (forced != 0) return forced == 2 ? CpuPath::wide : CpuPath::generic;
  return detected_cpu_path() == 2 ? CpuPath::wide : CpuPath::generic;
}

CpuPath packed_row_cpu_path() {
  if (g_forced.load(std::memory_order_relaxed) != 0 || module_interface() == nullptr)
    return active_cpu_path();
  constexpr std::uint32_t kWideVectorCapability = 0x20;
  // The host's bit can only veto the wide build; without AVX2 on the processor the generic one
  // runs whatever the bit says.
  bool wide = (module_globals().capabilities & kWideVectorCapability) != 0 &&
              detected_cpu_path() == 2;
  return wide ? CpuPath::wide : CpuPath::generic;
}

bool fused_multiply_add_path() {
  static const bool fused = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  // Going through active_cpu_path lets a forced generic path switch the fused build off as well.
  return fused && active_cpu_path() == CpuPath::wide;
}

void force_cpu_path(CpuPath path) {
  // A wide request the processor cannot meet becomes a forced generic path, not a return to
  // detection, so packed_row_cpu_path ignores the host's word until reset_cpu_path.
  if (path == CpuPath::wide && detected_cpu_path() != 2) path = CpuPath::generic;
  g_forced.store(path == CpuPath::wide ? 2 : 1, std::memory_order_relaxed);
}

void reset_cpu_path() { g_forced.store(0, std::memory_order_relaxed); }
