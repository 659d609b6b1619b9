// Loop parallelism for the host's own heavy loops (the CSV parse, the sparse factorization and
// inversion): one pool of worker threads per process, started on first use and sleeping between
// loops. A loop runs serially when it is too small to pay for the hand-over, when THREADS is off
// or CPUCOUNT is 1, and when the pool is already running a loop (a loop started from inside a
// loop runs on its caller's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qor::host {

// The processors this process may run on: the count of its affinity mask (as `taskset` or a
// container sets it), or the machine's hardware threads when the mask cannot be read; at
// least 1. The default of CPUCOUNT.
int usable_cpus();

// Threads a loop may use: CPUCOUNT with THREADS on (at most usable_cpus()), else 1.
int loop_threads();

// Starts the pool's workers for loop_threads() now, when they are not running yet (the first
// loop would start them). A thread's start maps its stack, which waits while another thread
// holds the process's memory map (as warm_heap does, page by page).
void start_loop_threads();

// Faults in the first `bytes` of the process's heap reserve on a thread of its own and returns
// at once. First touches of memory are costly under a virtual machine; a step that is about to
// fill that much heap on one thread then finds it ready. Nothing happens when the runner did
// not set up the reserve.
void warm_heap(std::size_t bytes);

// A callable reference, so that a loop's body needs no allocation.
class LoopBody {
 public:
  template <typename F>
  LoopBody(F& f)  // NOLINT: implicit, made at the call
      : object_(static_cast<void*>(&f)),
        call_([](void* o, std::int64_t b, std::int64_t e, int worker) { (*static_cast<F*>(o))(b, e, worker); }) {}
  void operator()(std::int64_t begin, std::int64_t end, int worker) const { call_(object_, begin, end, worker); }

 private:
  void* object_;
  void (*call_)(void*, std::int64_t, std::int64_t, int);
};

// Runs body(begin, end, worker) over [0, count) in chunks of at most `grain` items, on up to
// `threads` threads (the caller is one of them; `worker` is its number, 0 for the caller, below
// `threads`). Chunks are handed out in ascending order as threads come free. Returns when every
// chunk has run; an exception thrown by a chunk is thrown again here, after the others ended
// (chunks not yet started then do not run). Returns the number of threads that took part.
int parallel_for(std::int64_t count, std::int64_t grain, int threads, LoopBody body);

}  // namespace qor::host
