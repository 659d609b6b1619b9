// The module's handle on a host thread pool ("zqepdl"): create a pool of workers that
// all run one routine, enqueue work items, block until the pool is idle, tear it down.
// Users enqueue one batch and then wait, so each enqueue-and-wait cycle is a barrier.
#pragma once

#include <cstdint>
#include <new>

#include "numeric/fp_guard.h"
#include "qor/abi/puddle.h"

struct ThreadPool {
  PuddleExtension* extension;  // the loaded "zqepdl" extension, null until zpudi
  Puddle* pool;                // the pool object, null until zpudi
};

// How one work item ended, filled by the worker body itself: the first floating-point
// exception it deferred (0 none) and whether anything else failed in it.
struct PoolItemOutcome {
  std::uint32_t fp_exception;
  bool failed;
  bool out_of_memory;  // the failure was memory refused to the item
};

// Runs body(item) on a worker thread, catching every failure into `outcome`.
template <class Body>
void run_pool_item(PoolItemOutcome* outcome, Body&& body);

// After a batch and its wait: throws std::bad_alloc on the calling (step's) thread when memory
// was refused to an item (the step then ends as out of memory), raises the first deferred
// floating-point exception there, then ends the step with status 1012 and `note` when the wait
// or an item failed. Returns only when nothing failed or a raise was continued. Items
// are records with a PoolItemOutcome member `outcome`.
template <class Item>
void finish_pool_batch(int wait_result, const Item* items, int count, const char* note);
void report_pool_batch(std::uint32_t fp_exception, bool failed, bool out_of_memory, const char* note);

// zpudi flag bit 0: failures end the step (status 1012) instead of returning.
inline constexpr int kPoolFailuresFatal = 0x1;

// Creates a pool of `workers` workers running `routine`. 0 on success; without
// kPoolFailuresFatal, 1 when the extension cannot be loaded, 2 when no pool was created.
int zpudi(ThreadPool* tp, int workers, int flags, PuddleWorkerRoutine routine);

// Hands one work item to the pool; a refused item ends the step (1012).
void enqueue_pool_work(ThreadPool* tp, void* item);

// Blocks until every enqueued item has finished. Returns the pool's reset result:
// 0 when every item of the batch completed, non-zero when a worker failed.
int zpudlwt(ThreadPool* tp);

// Shuts the pool down and destroys it, then releases the extension.
void destroy_thread_pool(ThreadPool* tp);

template <class Body>
void run_pool_item(PoolItemOutcome* outcome, Body&& body) {
  outcome->fp_exception = 0;
  outcome->failed = false;
  outcome->out_of_memory = false;
  try {
    DeferredFpException deferred;
    body();
    outcome->fp_exception = deferred.code();
  } catch (const std::bad_alloc&) {
    outcome->failed = true;
    outcome->out_of_memory = true;
  } catch (...) {
    outcome->failed = true;
  }
}

template <class Item>
void finish_pool_batch(int wait_result, const Item* items, int count, const char* note) {
  std::uint32_t code = 0;
  bool failed = wait_result != 0;
  bool out_of_memory = false;
  for (int i = 0; i < count; ++i) {
    if (code == 0) code = items[i].outcome.fp_exception;
    failed = failed || items[i].outcome.failed;
    out_of_memory = out_of_memory || items[i].outcome.out_of_memory;
  }
  report_pool_batch(code, failed, out_of_memory, note);
}
