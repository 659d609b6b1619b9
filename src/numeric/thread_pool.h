// The module's handle on a host thread pool ("zqepdl"): create a pool of workers that
// all run one routine, enqueue work items, block until the pool is idle, tear it down.
// Users enqueue one batch and then wait, so each enqueue-and-wait cycle is a barrier.
#pragma once

#include "qor/abi/puddle.h"

struct ThreadPool {
  PuddleExtension* extension;  // the loaded "zqepdl" extension, null until zpudi
  Puddle* pool;                // the pool object, null until zpudi
};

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
