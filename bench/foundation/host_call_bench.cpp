// Host call costs: a stub call (usage byte and indirect call), a direct call of the same
// routine for comparison, allocate/free through the main allocator and through a pool, and
// formatting a catalog message into a buffer.
#include <benchmark/benchmark.h>

#include <sstream>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "qor/host/host.h"
#include "qor/host/op_registry.h"

namespace {

// Measures host services through a Host fixture that creates a runtime, installs its interface in
// the module globals and registers this routine as an operation. The free functions called in the
// loops depend on those globals, so a Host must exist first. The direct-call benchmark needs none,
// since it calls the routine through a local pointer.
std::int32_t names_equal_stub(const char* a, const char*, std::int64_t length) {
  return a != nullptr && length >= 0;
}

struct Host {
  Host() {
    HostConfig config;
    config.log = &log;
    rt = host_create_runtime(config, nullptr);
    install_module_globals(host_interface(rt), nullptr);
    host_register_op<qor::host::op::host_names_equal>(rt, &names_equal_stub);
  }
  ~Host() {
    host_destroy_runtime(rt);
    install_module_globals(nullptr, nullptr);
  }
  // The runtime is given this stream's address; the destructor body destroys the runtime before
  // the members go, so the stream outlives it.
  std::ostringstream log;
  HostRuntime* rt;
};

void BM_StubCall(benchmark::State& state) {
  Host host;
  for (auto _ : state) benchmark::DoNotOptimize(host_names_equal("A", "A", 1));
}
BENCHMARK(BM_StubCall);

void BM_DirectCall(benchmark::State& state) {
  // The volatile pointer is reloaded on each pass, which keeps the compiler from inlining the
  // routine into the loop.
  auto* volatile fn = &names_equal_stub;
  for (auto _ : state) benchmark::DoNotOptimize(fn("A", "A", 1));
}
BENCHMARK(BM_DirectCall);

void BM_MainAllocateFree(benchmark::State& state) {
  Host host;
  HostAllocator* main = host_interface(host.rt)->main_allocator;
  for (auto _ : state) {
    void* b = pool_alloc(main, static_cast<std::int32_t>(state.range(0)), 0x3006);
    benchmark::DoNotOptimize(b);
    // Freeing on each pass keeps memory use flat however many iterations run.
    host_free(main, b, 0, 0);
  }
}
BENCHMARK(BM_MainAllocateFree)->Arg(64)->Arg(4096);

void BM_PoolAllocate(benchmark::State& state) {
  Host host;
  for (auto _ : state) {
    state.PauseTiming();
    HostAllocator* pool = host_create_pool(0, 1024, 0, 0x1006);
    // Creating the pool is not timed, but destroying it is, so the 1000 allocations also carry
    // their share of the release.
    state.ResumeTiming();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(pool_alloc(pool, 48, 0x2004));
    host_destroy_pool(pool);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PoolAllocate);

void BM_FormatMessage(benchmark::State& state) {
  Host host;
  char buffer[128];
  for (auto _ : state) benchmark::DoNotOptimize(host_format_message(buffer, sizeof buffer, 1, 1, 12, 34));
}
BENCHMARK(BM_FormatMessage);

}  // namespace
