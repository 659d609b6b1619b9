// Worker threads, their events and chunks, and the one stop-and-wait with its message
// mapping that both threaded passes close their workers with (see levelize_pool.h).
#include "levelize/levelize_pool.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <cstring>
#include <new>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_status.h"
#include "host/step_codes.h"
#include "host/message_names.h"
#include "levelize/levelize_pool_rules.h"
#include "levelize/raw_level_table.h"
#include "qor/abi/level_extensions.h"

namespace {

// Codes below this one are not issued when the workers are stopped; they stay in message_code,
// where the pool's user can still read them.
constexpr std::int32_t kFirstReportedCode = 43;
constexpr std::uint32_t kThreadFlags = 0x80000000u;
constexpr std::int64_t kNoTimeout = -1;


// One countdown per WorkerPass value, which serves as the index. Zero means no fault is armed.
std::atomic<std::int32_t> g_block_fault[3] = {0, 0, 0};
std::atomic<WorkerFault> g_block_fault_kind[3] = {WorkerFault::refuse, WorkerFault::refuse, WorkerFault::refuse};

HostEvent* make_event() {
  HostKernel* k = module_kernel();
  return k->create_event(k, nullptr, nullptr, nullptr);
}

// A missing event counts as not set, so partly built worker records can be tested too. The
// optional status receives the value the event was set with.
bool is_set(HostEvent* event, std::uint32_t* status = nullptr) {
  return event != nullptr && event->test(event, status) != 0;
}

void reset_if_set(HostEvent* event) {
  if (is_set(event)) event->reset(event);
}

// Takes the pointer by reference and clears it, so a repeated clean-up finds nothing left to
// destroy.
void destroy_event(HostEvent*& event) {
  if (event != nullptr) event->destroy(event);
  event = nullptr;
}

void raise_severity(DesignDescription* design) {
  if (design != nullptr) design->worst_severity = std::max(design->worst_severity, kStatusAfterError);
}

// The worker stopped on a failure: the message its done status selects.
bool note_failure(LevelizePool& pool, LevelThreadState& w) {
  // The done event is set only by a worker that leaves its loop on a failure, never after an
  // ordinary chunk.
  std::uint32_t status = 0;
  if (!is_set(w.done, &status)) return false;
  pool.message_code = failure_message_code(status);
  return true;
}

}  // namespace

LevelizePool* levelize_pool_of(LevelizationContext* context) {
  // The zeroed record matters: a null workers pointer and a zero end_status are read before
  // anything else has stored them.
  if (context->pool == nullptr) context->pool = static_cast<LevelizePool*>(alloc_main_zeroed(sizeof(LevelizePool)));
  return context->pool;
}

// Builds the pool in stages and answers false when any stage fails, after undoing the finished
// ones through stop_level_workers. An earlier set of workers must be stopped first, because its
// memory and progress pointers are overwritten here.
bool start_level_workers(LevelizePool* pool, std::int32_t threads, std::int32_t capacity,
                         std::int32_t record_size, void (*routine)(void*), ChunkRoutine collect) {
  LevelizePool& p = *pool;
  HostKernel* k = module_kernel();
  p.message_code = 0;
  p.active = 0;
  p.thread_count = threads;
  p.rows_per_chunk = capacity;
  p.record_size = record_size;
  static const std::int32_t kPoolParameters[4] = {0, 1024, 0, 0};
  p.memory = k->create_named_pool(k, kPoolParameters, nullptr, "Levelize pool");
  p.progress = p.memory != nullptr ? make_event() : nullptr;
  if (p.progress != nullptr) {
    p.workers = static_cast<LevelThreadState*>(
        p.memory->allocate(p.memory, static_cast<std::int64_t>(sizeof(LevelThreadState)) * threads, kNamedPoolZeroFill));
  }
  if (p.workers == nullptr) {
    stop_level_workers(pool, nullptr);
    return false;
  }
  // Set before the records are filled, so that a failure further down makes stop_level_workers
  // walk them. The zero-filled array leaves events and threads not yet created as null, which that
  // walk skips.
  p.workers_created = 1;
  for (std::int32_t i = 0; i < threads; ++i) {
    LevelThreadState& w = p.workers[i];
    w.pool = pool;
    w.index = i;
    w.collect = collect;
    w.capacity = capacity;
    w.rows = static_cast<unsigned char*>(
        p.memory->allocate(p.memory, static_cast<std::int64_t>(capacity) * record_size, 0));
    w.work = make_event();
    w.done = make_event();
    w.ended = make_event();
    w.stop = make_event();
    if (w.rows == nullptr || w.work == nullptr || w.done == nullptr || w.ended == nullptr || w.stop == nullptr) {
      stop_level_workers(pool, nullptr);
      return false;
    }
  }
  // Every worker's record is complete before the first thread starts.
  for (std::int32_t i = 0; i < threads; ++i) {
    LevelThreadState& w = p.workers[i];
    HostThreadDescription description{};
    description.routine = routine;
    description.argument = &w;
    description.ended = w.ended;
    description.flags = kThreadFlags;
    w.thread = k->create_thread(k, &description, nullptr, nullptr);
    if (w.thread == nullptr) {
      stop_level_workers(pool, nullptr);
      return false;
    }
  }
  return true;
}

// A worker's thread loop. The work event doubles as the busy flag: it stays set while collect runs
// and is reset only after success. A failing worker leaves it set, sets done with the failure
// status and ends.
void run_level_worker(LevelThreadState* worker) {
  LevelThreadState& w = *worker;
  HostEvent* progress = w.pool->progress;
  HostKernel* k = module_kernel();
  HostThreadInterface* self = k->thread_interface(k);
  for (;;) {
    HostEvent* events[2] = {w.work, w.stop};
    std::int64_t which = -1;
    if (wait_for_events(self, 2, events, &which, 0, kNoTimeout) != 0) {
      w.done->set(w.done, kEventStop);
      break;
    }
    // Stop wins when both events are set, so a chunk handed out but not yet begun is dropped. Call
    // wait_until_all_idle before stopping if its rows are needed.
    if (is_set(w.stop)) break;
    std::uint32_t failure = 0;
    try {
      const std::int32_t result = w.collect(&w);
      // A result of 1 is reported as kEventFailure and any other nonzero result as kEventStop;
      // failure_message_code later turns the status into a message.
      if (result != 0) failure = result == 1 ? kEventFailure : kEventStop;
    } catch (const std::bad_alloc&) {
      failure = kEventFailure;  // the worker's own containers ran out of memory
    } catch (...) {
      // The host took the chunk back: when a host service ended the step on this thread, the
      // step's thread ends it with the same status once the workers are stopped.
      w.end_status = static_cast<std::int32_t>(host_thread_abort_status());
      failure = kEventStop;
    }
    if (failure != 0) {
      w.done->set(w.done, failure);
      break;
    }
    // The count is cleared before work is reset, because from that reset on the handing thread may
    // refill the record. Progress comes last, so a woken waiter already finds the worker idle.
    w.row_count = 0;
    w.work->reset(w.work);
    progress->set(progress, 0);
  }
  reset_if_set(w.stop);
  // Also wakes a waiter after a failure; without it the step's thread could sleep on and not
  // notice the done event.
  progress->set(progress, 0);
}

// The rows and their count must be in place before this call, since the worker may start as soon
// as work is set.
void hand_out_chunk(LevelThreadState* worker) {
  ++worker->hand_outs;
  worker->work->set(worker->work, 0);
}

LevelThreadState* wait_for_idle_worker(LevelizePool* pool) {
  LevelizePool& p = *pool;
  for (;;) {
    // Reset before the scan, not after it: a worker that finishes during the scan sets progress
    // again and the wait below returns at once. Resetting later could lose that wake-up.
    p.progress->reset(p.progress);
    for (std::int32_t i = 0; i < p.thread_count; ++i) {
      LevelThreadState& w = p.workers[i];
      // Tested before the busy flag, because a failed worker's work event stays set and would look
      // busy forever. A failed worker placed after the first idle one is noticed by a later call.
      if (note_failure(p, w)) return nullptr;
      if (!is_set(w.work)) {
        w.row_count = 0;
        return &w;
      }
    }
    std::int64_t which = -1;
    wait_for_events(nullptr, 1, &p.progress, &which, 0, kNoTimeout);
  }
}

// Answers true once one scan finds no work event set, and false as soon as it meets a failed
// worker, even if others are still running.
bool wait_until_all_idle(LevelizePool* pool) {
  LevelizePool& p = *pool;
  for (;;) {
    p.progress->reset(p.progress);
    bool busy = false;
    for (std::int32_t i = 0; i < p.thread_count && !busy; ++i) {
      LevelThreadState& w = p.workers[i];
      if (note_failure(p, w)) return false;
      busy = is_set(w.work);
    }
    if (!busy) return true;
    std::int64_t which = -1;
    wait_for_events(nullptr, 1, &p.progress, &which, 0, kNoTimeout);
  }
}

// The workers must be idle on entry, since collect is replaced under them. The new routine stays
// in place for later chunks.
bool run_on_every_worker(LevelizePool* pool, ChunkRoutine routine) {
  for (std::int32_t i = 0; i < pool->thread_count; ++i) {
    LevelThreadState& w = pool->workers[i];
    w.collect = routine;
    w.row_count = 0;
    hand_out_chunk(&w);
  }
  return wait_until_all_idle(pool);
}

void stop_level_workers(LevelizePool* pool, DesignDescription* design) {
  if (pool == nullptr) return;
  LevelizePool& p = *pool;
  bool stopped_reported = false;
  for (std::int32_t i = 0; p.workers_created && p.workers != nullptr && i < p.thread_count; ++i) {
    LevelThreadState& w = p.workers[i];
    // A trap recorded by the worker gives a more specific message than the status noted while
    // waiting, so it replaces that code.
    if (p.message_code > 1 && w.trap_code != 0) p.message_code = trap_message_code(w.trap_code);
    if (w.thread != nullptr) {
      w.stop->set(w.stop, 0);
      std::int64_t which = -1;
      // The thread must have ended before its events and the pool memory go, as it uses both.
      // Waiting also makes a failure set during its last chunk visible to the tests below.
      wait_for_events(nullptr, 1, &w.ended, &which, 0, kNoTimeout);
    }
    if (w.end_status != 0) {
      // Reported where it happened; the step ends with its status, not a fallback.
      p.end_status = std::max(p.end_status, w.end_status);
      p.message_code = 0;
      w.end_status = 0;
      if (w.done != nullptr) w.done->reset(w.done);
    }
    if (is_set(w.done)) {
      if (!stopped_reported) host_issue_message(kEffectCatalog, msg::kWorkerStopped);
      stopped_reported = true;
      raise_severity(design);
      w.done->reset(w.done);
    }
    destroy_event(w.work);
    destroy_event(w.done);
    destroy_event(w.ended);
    destroy_event(w.stop);
    w.thread = nullptr;
  }
  if (p.message_code >= kFirstReportedCode && p.end_status == 0) {
    host_issue_message(kEffectCatalog, p.message_code, p.thread_count);
    raise_severity(design);
    p.message_code = 0;  // reported once
  }
  destroy_event(p.progress);
  // The worker records and their row chunks were allocated from this memory, so the workers
  // pointer is cleared with it. A second stop then finds nothing to do.
  if (p.memory != nullptr) p.memory->destroy(p.memory);
  p.memory = nullptr;
  p.workers = nullptr;
  p.active = 0;
  p.workers_created = 0;
}

// The status outlives stop_level_workers, so a caller can close the pool first and end the step
// afterwards.
bool worker_ended_step(const LevelizePool* pool) { return pool != nullptr && pool->end_status != 0; }

void end_step_of_worker(LevelizePool* pool) {
  assert(worker_ended_step(pool));
  const std::int32_t status = pool->end_status;
  // Cleared first because end_step does not return.
  pool->end_status = 0;
  end_step(status);
}

// The pool takes ownership of the table and deletes the one it held; null just drops it. Passing
// the table already held would leave a dangling pointer.
void keep_raw_levels(LevelizePool* pool, RawLevelTable* table) {
  delete pool->raw_levels;
  pool->raw_levels = table;
}

// Without full, the raw levels and combination_ready survive the stop for later use.
void close_levelize_pool(LevelizePool* pool, DesignDescription* design, bool full) {
  if (pool == nullptr) return;
  stop_level_workers(pool, design);
  if (!full) return;
  keep_raw_levels(pool, nullptr);
  pool->combination_ready = 0;
}

void close_level_threads(LevelizationContext* context) {
  if (context == nullptr || context->pool == nullptr) return;
  stop_level_workers(context->pool, context->design);
  keep_raw_levels(context->pool, nullptr);
}

// Stops the threads before freeing the record, since each worker reaches the pool through its own
// pointer. Clearing context->pool lets levelize_pool_of create a new one.
void release_levelize_pool(LevelizationContext* context) {
  if (context == nullptr || context->pool == nullptr) return;
  stop_level_workers(context->pool, nullptr);
  keep_raw_levels(context->pool, nullptr);
  if (HostTableExtension* tables = context->pool->level_tables) tables->release(tables);
  context->pool->level_tables = nullptr;
  host_free(module_interface()->main_allocator, context->pool, -1, 4);
  context->pool = nullptr;
}

void set_worker_block_fault(WorkerPass pass, std::int32_t nth, WorkerFault fault) {
  // The kind is stored before the countdown, so a thread that sees the fault armed also sees its
  // kind.
  g_block_fault_kind[static_cast<int>(pass)].store(fault);
  g_block_fault[static_cast<int>(pass)].store(nth);
}

// Counts calls across all threads of a pass and fails just the nth. Armed with 3, the calls take
// the count to 2, 1 and 0: the first two are allowed, the third is not, and later ones find 0 and
// pass.
bool worker_block_allowed(WorkerPass pass) {
  std::atomic<std::int32_t>& countdown = g_block_fault[static_cast<int>(pass)];
  std::int32_t left = countdown.load();
  while (left > 0) {
    // A failed exchange reloads left, so the loop decides again on the current count and no two
    // threads consume the same step.
    if (!countdown.compare_exchange_weak(left, left - 1)) continue;
    if (left != 1) return true;
    if (g_block_fault_kind[static_cast<int>(pass)].load() == WorkerFault::end_step) {
      end_step(kOutOfMemory);  // does not return
    }
    return false;
  }
  return true;
}
