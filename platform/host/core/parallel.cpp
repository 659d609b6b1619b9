// The loop pool (see qor/host/parallel.h). Workers sleep on a condition variable between loops;
// a loop's chunks come from one atomic counter, so a slow chunk never holds the others back.
#include "qor/host/parallel.h"

#include <algorithm>
#include <atomic>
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
  std::atomic<int> seats{0};      // of those, the ones still to join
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

class Pool {
 public:
  // Runs `loop` on the caller and up to `helpers` workers; false when the pool is busy.
  bool run(Loop& loop, int helpers) {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A worker made here, before the loop is published, takes part in it.
      while (static_cast<int>(threads_.size()) < helpers) {
        threads_.emplace_back([this, made = generation_] { work(made); });
        threads_.back().detach();
      }
      loop.helpers = helpers;
      loop.seats.store(helpers, std::memory_order_relaxed);
      loop_ = &loop;
      out_ = static_cast<int>(threads_.size());  // every worker wakes and checks out once
      ++generation_;
    }
    wake_.notify_all();
    loop.run(0);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return out_ == 0; });
      loop_ = nullptr;
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  // `seen`: the last loop's generation when the worker was made; it waits for the next one.
  void work(std::uint64_t seen) {
    for (;;) {
      Loop* loop = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        loop = loop_;
      }
      // A worker takes a seat only while seats are left: the loop's thread count holds, and
      // the seat's number (1 .. helpers) is the worker number the loop's body sees.
      if (loop != nullptr) {
        const int seat = loop->seats.fetch_sub(1, std::memory_order_relaxed);
        if (seat > 0) loop->run(loop->helpers - seat + 1);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (--out_ == 0) done_.notify_one();
    }
  }

  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  Loop* loop_ = nullptr;
  std::uint64_t generation_ = 0;
  int out_ = 0;  // workers that have not yet checked out of the current loop
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: its workers sleep until the process ends
  return *p;
}

}  // namespace

int loop_threads() {
  // Asked once: the count is read from the system's files on every call.
  static const unsigned hardware = std::thread::hardware_concurrency();
  int n = hardware > 0 ? static_cast<int>(hardware) : 1;
  if (const HostRuntime* rt = host_current_runtime()) {
    if (!rt->options.threads) return 1;
    n = rt->options.cpucount;
  }
  if (hardware > 0) n = std::min(n, static_cast<int>(hardware));
  return std::max(n, 1);
}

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
