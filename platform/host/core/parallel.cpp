// The loop pool (see qor/host/parallel.h). Workers wait briefly on the processor, then sleep on
// a condition variable between loops; a loop's chunks come from one atomic counter, so a slow
// chunk never holds the others back.
#include "qor/host/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime_internal.h"

namespace qor::host {
namespace {

struct Loop {
  std::int64_t count = 0;
  std::int64_t grain = 1;
  const LoopBody* body = nullptr;
  std::atomic<std::int64_t> next{0};
  int helpers = 0;                // workers the loop may use beside the caller
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  void run(int worker) {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::int64_t b = next.fetch_add(grain, std::memory_order_relaxed);
      if (b >= count) return;
      try {
        (*body)(b, std::min(count, b + grain), worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
};

// Seats of the current loop with its generation in one word, so that a worker late for one
// loop can never take a seat in the next: generation in the high bits, free seats in the low.
constexpr int kSeatBits = 16;
constexpr std::uint64_t kSeatMask = (std::uint64_t{1} << kSeatBits) - 1;
std::uint64_t pack_seats(std::uint64_t generation, int seats) {
  return generation << kSeatBits | static_cast<std::uint64_t>(seats);
}
std::uint64_t generation_of(std::uint64_t word) { return word >> kSeatBits; }
int seats_of(std::uint64_t word) { return static_cast<int>(word & kSeatMask); }

// How long a thread waits on the processor for the next loop (a worker) or for the loop's end
// (the caller) before it sleeps: a factorization runs its loops a few microseconds apart, and
// waking a sleeping thread costs tens of microseconds under a virtual machine.
constexpr std::chrono::microseconds kSpinTime{50};

template <typename Ready>
bool spin_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

class Pool {
 public:
  // Makes workers up to `count` (they wait for the next loop).
  void start(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_locked(count);
  }

  // Runs `loop` on the caller and up to `helpers` workers; false when the pool is busy.
  bool run(Loop& loop, int helpers) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    helpers = std::min(helpers, static_cast<int>(kSeatMask));
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A worker made here, before the loop is published, takes part in it.
      start_locked(helpers);
      helpers = std::min(helpers, static_cast<int>(threads_.size()));
      loop.helpers = helpers;
      loop_.store(&loop, std::memory_order_relaxed);
      remaining_.store(helpers, std::memory_order_relaxed);
      seats_.store(pack_seats(generation, helpers), std::memory_order_relaxed);
      generation_.store(generation, std::memory_order_release);
    }
    wake_.notify_all();
    loop.run(0);
    // Every chunk is handed out: the seats no worker has taken are withdrawn, and only the
    // workers running the loop are waited for.
    std::uint64_t word = seats_.load(std::memory_order_acquire);
    while (!seats_.compare_exchange_weak(word, pack_seats(generation, 0), std::memory_order_acq_rel)) {
    }
    const int unclaimed = seats_of(word);
    if (remaining_.fetch_sub(unclaimed, std::memory_order_acq_rel) != unclaimed &&
        !spin_until([this] { return remaining_.load(std::memory_order_acquire) == 0; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return remaining_.load(std::memory_order_acquire) == 0; });
    }
    loop_.store(nullptr, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  // A thread that cannot start (no memory for its stack, the process limit reached) leaves
  // the pool smaller: a loop runs on the workers there are, with the same result.
  void start_locked(int count) {
    while (static_cast<int>(threads_.size()) < count) {
      try {
        std::thread worker([this, made = generation_.load(std::memory_order_relaxed)] { work(made); });
        worker.detach();
        threads_.push_back(std::move(worker));
      } catch (const std::exception&) {
        return;
      }
    }
  }

  // A seat of the loop of `generation`: its number (1 .. helpers), or 0 when none is left.
  int take_seat(std::uint64_t generation) {
    std::uint64_t word = seats_.load(std::memory_order_acquire);
    for (;;) {
      if (generation_of(word) != generation || seats_of(word) == 0) return 0;
      if (seats_.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) {
        const Loop* loop = loop_.load(std::memory_order_acquire);
        return loop->helpers - seats_of(word) + 1;
      }
    }
  }

  // `seen`: the generation of the last loop the worker knows of; it waits for the next one.
  void work(std::uint64_t seen) {
    for (;;) {
      const auto newer = [&] { return generation_.load(std::memory_order_acquire) != seen; };
      if (!spin_until(newer)) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, newer);
      }
      seen = generation_.load(std::memory_order_acquire);
      const int seat = take_seat(seen);
      if (seat == 0) continue;
      loop_.load(std::memory_order_acquire)->run(seat);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
    }
  }

  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::atomic<Loop*> loop_{nullptr};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> seats_{0};
  std::atomic<int> remaining_{0};  // seated workers still running, and seats not yet withdrawn
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: its workers sleep until the process ends
  return *p;
}

}  // namespace

int usable_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(std::min(hardware, 1024u)) : 1;
}

int loop_threads() {
  const int usable = usable_cpus();
  int n = usable;
  if (const HostRuntime* rt = host_current_runtime()) {
    if (!rt->options.threads) return 1;
    n = rt->options.cpucount;
  }
  return std::max(std::min(n, usable), 1);
}

void start_loop_threads() { pool().start(std::min(loop_threads() - 1, static_cast<int>(kSeatMask))); }

int parallel_for(std::int64_t count, std::int64_t grain, int threads, LoopBody body) {
  if (count <= 0) return 0;
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t chunks = (count + grain - 1) / grain;
  threads = static_cast<int>(std::min<std::int64_t>(std::max(threads, 1), chunks));
  Loop loop;
  loop.count = count;
  loop.grain = grain;
  loop.body = &body;
  if (threads <= 1 || !pool().run(loop, threads - 1)) {
    for (std::int64_t b = 0; b < count; b += grain) body(b, std::min(count, b + grain), 0);
    return 1;
  }
  if (loop.error) std::rethrow_exception(loop.error);
  return threads;
}

}  // namespace qor::host
