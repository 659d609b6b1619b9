// The worker threads of the threaded levelization: host threads that sleep on host events
// between chunks of rows, one chunk buffer each. The step's thread fills a worker's chunk
// only while the worker is idle (its work event clear), hands it over by setting the work
// event and sleeps on the pool's progress event while every worker is busy. A worker
// catches every failure of its chunk and reports it through its done event.
#pragma once

#include <cstdint>

#include "levelize/levelization.h"
#include "qor/abi/host_interface.h"

struct FormatPool;
struct LevelThreadState;
struct RawLevelTable;
struct HostTableExtension;

// Enters the worker's chunk: 0 done, 1 a node block could not be allocated, 2 another
// failure.
using ChunkRoutine = std::int32_t (*)(LevelThreadState* worker);

struct LevelThreadState {
  LevelizePool* pool;
  std::int32_t index;           // 0 for the first worker
  HostEvent* work;              // set by the step's thread: the chunk is ready
  HostEvent* done;              // set by the worker when it stops on a failure
  HostEvent* ended;             // set by the host when the thread has ended
  HostEvent* stop;              // set by the step's thread: the worker must end
  void* thread;                 // host thread handle
  std::int32_t trap_code;       // abort code + 1 of a failure the host took back; 0 none
  std::int32_t end_status;      // step status of an end of the step on this worker; 0 none
  ChunkRoutine collect;         // chunk routine of the running pass
  void* pass;                   // the running pass's own state of this worker
  unsigned char* rows;          // chunk buffer: capacity records of record_size bytes
  std::int32_t row_count;
  std::int32_t capacity;
  std::int32_t hand_outs;       // chunks handed to this worker in the pass
  std::int64_t first_row;       // a chunk the worker reads itself: its first row in the group (0-based)
};

struct LevelizePool {
  std::int64_t row_counter;     // rows read in the current threaded pass
  std::uint8_t active;          // workers are processing a pass
  std::uint8_t workers_created;
  std::uint8_t combination_ready;  // the level pass of combination_design ran threaded:
                                   // that design's combination pass may use workers too
  const DesignDescription* combination_design;
  std::int32_t message_code;    // 0 fine; 1 set-up failed; 43-56 the catalog-174 message
  std::int32_t end_status;      // highest step status with which a stopped worker ended the step
  std::int32_t thread_count;    // T; 0 when the pool is not usable
  std::int32_t record_size;     // bytes of one chunk record
  std::int32_t rows_per_chunk;
  HostNamedPool* memory;        // "Levelize pool": workers, chunk buffers
  HostEvent* progress;          // set by a worker that finished a chunk or stopped
  LevelThreadState* workers;
  FormatPool* formats;          // per-worker formatters of the level pass
  RawLevelTable* raw_levels;    // stored values the threaded level pass saw; null when none
  HostTableExtension* level_tables;  // "zqeaa", loaded with the first kept stored values: the
                                     // text-to-index tables that number them
};

// The context's pool, allocated on first use (zero-filled; freed by release group 0x40).
LevelizePool* levelize_pool_of(LevelizationContext* context);

// Starts `threads` workers running `routine` (each worker's argument is its LevelThreadState)
// with chunks of `capacity` records of `record_size` bytes. false when anything could not
// be made; what was made is closed again without a message.
bool start_level_workers(LevelizePool* pool, std::int32_t threads, std::int32_t capacity,
                         std::int32_t record_size, void (*routine)(void*), ChunkRoutine collect);

// The body of a worker thread: waits for chunks until it is stopped or fails.
void run_level_worker(LevelThreadState* worker);

// Hands the worker's chunk over (its work event is set).
void hand_out_chunk(LevelThreadState* worker);

// The first idle worker, its chunk emptied, sleeping while all are busy; null when a worker
// stopped on a failure (the pool's message code is then 56 or 55).
LevelThreadState* wait_for_idle_worker(LevelizePool* pool);

// Sleeps until every worker is idle; false when a worker stopped on a failure.
bool wait_until_all_idle(LevelizePool* pool);

// Every worker, all of them idle, runs `routine` once on its own state (an empty chunk); the
// routine then stays the worker's for later chunks. true when all have run it, false when a
// worker stopped on a failure (the others may still be running theirs).
bool run_on_every_worker(LevelizePool* pool, ChunkRoutine routine);

// Stops every worker and waits until each has ended; reports failures: the note that workers
// stopped on a failure (msg::kWorkerStopped) once, then the message of the trap or failed
// chunk a worker met (trap_message_code, failure_message_code) with the worker count, each
// raising the design's worst severity to at least 1012 (no
// design: nothing raised). A worker that ended the step (a host service ended it on the
// worker, after its own message) is not reported again: its status is kept in the pool's
// `end_status` for end_step_of_worker. Frees the workers, their events and the chunk buffers.
void stop_level_workers(LevelizePool* pool, DesignDescription* design);

// After a failed threaded pass, on the step's thread: true when a worker ended the step.
bool worker_ended_step(const LevelizePool* pool);

// Ends the step here with the status of the worker that ended it (worker_ended_step holds).
[[noreturn]] void end_step_of_worker(LevelizePool* pool);

// Replaces the pool's table of stored values (null: drops it).
void keep_raw_levels(LevelizePool* pool, RawLevelTable* table);

// Closes the workers of the level pass (stop_level_workers); `full` also drops what the
// pool keeps for the combination pass (after a failed pass).
void close_levelize_pool(LevelizePool* pool, DesignDescription* design, bool full);

// Closes the workers of the combination pass of the context's design (stop_level_workers)
// and drops the stored values the level pass kept for it.
void close_level_threads(LevelizationContext* context);

// Frees the context's pool after stopping its workers (release group 0x40).
void release_levelize_pool(LevelizationContext* context);

// What the fault hook can make fail in the workers: a node block of either pass, or the
// formatting of a value in the level pass.
enum class WorkerPass { levels, combinations, formatting };

// How the hooked request fails: it is refused (the worker stops on a failure of its own), or
// the step is ended on the worker with status 1016, as the host ends it when memory runs out
// under a request it never refuses.
enum class WorkerFault { refuse, end_step };

// Test hook: the Nth node-block allocation of the workers of the pass (or the Nth value they
// format) fails (0: none); counts down across all workers of the process.
void set_worker_block_fault(WorkerPass pass, std::int32_t nth, WorkerFault fault = WorkerFault::refuse);
// A worker's node-block allocation passes the fault hook: false when this one must fail.
bool worker_block_allowed(WorkerPass pass);
