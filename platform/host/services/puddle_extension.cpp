// The stand-in thread pools: a fixed set of std::threads taking items from one queue.
// Workers run every item inside a catch-all, so a failing item marks the batch failed
// (reported by reset) instead of taking the process down; the idle event is set once
// the queue is empty and no item is running, whether items succeeded or not.
#include "qor/host/puddle_extension.h"

#include "qor/host/extensions.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

struct Pool {
  Puddle head;  // first member: the object the module sees
  PuddleWorkerRoutine routine = nullptr;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<void*> queue;
  int running = 0;
  bool stopping = false;
  bool failed = false;
  HostEvent* idle_waiter = nullptr;
  std::vector<std::thread> workers;
};

Pool* as_pool(Puddle* p) { return reinterpret_cast<Pool*>(p); }

// Called with the mutex held: sets the pending idle event when nothing is left to do.
void signal_if_idle(Pool* pool) {
  if (pool->idle_waiter != nullptr && pool->queue.empty() && pool->running == 0) {
    HostEvent* e = pool->idle_waiter;
    pool->idle_waiter = nullptr;
    e->set(e, 0);
  }
}

void run_worker(Pool* pool) {
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    pool->work_ready.wait(lock, [pool] { return pool->stopping || !pool->queue.empty(); });
    if (pool->queue.empty()) return;
    void* item = pool->queue.front();
    pool->queue.pop_front();
    ++pool->running;
    lock.unlock();
    bool ok = true;
    try {
      pool->routine(nullptr, item);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    --pool->running;
    if (!ok) pool->failed = true;
    signal_if_idle(pool);
  }
}

std::int32_t enqueue_item(Puddle* p, void* item, void*, void*, void*) {
  Pool* pool = as_pool(p);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (pool->stopping) return 1;
    pool->queue.push_back(item);
  }
  pool->work_ready.notify_one();
  return 0;
}

std::int32_t signal_when_idle(Puddle* p, HostEvent* event) {
  Pool* pool = as_pool(p);
  if (event == nullptr) return 1;
  std::lock_guard<std::mutex> lock(pool->mutex);
  if (pool->idle_waiter != nullptr) return 1;
  pool->idle_waiter = event;
  signal_if_idle(pool);
  return 0;
}

std::int32_t reset_pool(Puddle* p) {
  Pool* pool = as_pool(p);
  std::lock_guard<std::mutex> lock(pool->mutex);
  int result = pool->failed ? 1 : 0;
  pool->failed = false;
  return result;
}

void shutdown_pool(Puddle* p, void*, void*, void*) {
  Pool* pool = as_pool(p);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stopping = true;
  }
  pool->work_ready.notify_all();
  for (std::thread& t : pool->workers)
    if (t.joinable()) t.join();
  pool->workers.clear();
}

void destroy_pool(Puddle* p) {
  shutdown_pool(p, nullptr, nullptr, nullptr);
  delete as_pool(p);
}

Puddle* create_pool(PuddleExtension*, const PuddleCreateParams* params, void*, void*) {
  if (params == nullptr) return nullptr;
  const PuddleCreateParams& head = *params;
  if (head.worker_count < 1 || head.worker_count > 1024 || head.routine == nullptr)
    return nullptr;
  Pool* pool = new (std::nothrow) Pool;
  if (pool == nullptr) return nullptr;
  pool->head = Puddle{};
  pool->head.destroy = destroy_pool;
  pool->head.enqueue = enqueue_item;
  pool->head.shutdown = shutdown_pool;
  pool->head.reset = reset_pool;
  pool->head.signal_when_idle = signal_when_idle;
  pool->routine = head.routine;
  try {
    for (std::int64_t i = 0; i < head.worker_count; ++i)
      pool->workers.emplace_back(run_worker, pool);
  } catch (...) {
    destroy_pool(&pool->head);
    return nullptr;
  }
  return &pool->head;
}

void release_extension(PuddleExtension* ext) { delete ext; }

HostExtension* create_puddle_extension(HostRuntime*) {
  return reinterpret_cast<HostExtension*>(load_puddle_extension());
}

}  // namespace

QOR_HOST_EXTENSION(zqepdl, create_puddle_extension);

PuddleExtension* load_puddle_extension() {
  auto* ext = new (std::nothrow) PuddleExtension{};
  if (ext == nullptr) return nullptr;
  ext->release = release_extension;
  ext->create = create_pool;
  return ext;
}

