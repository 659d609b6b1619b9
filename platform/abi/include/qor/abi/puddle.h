// The thread-pool extension "zqepdl" ("puddle") as the module sees it: the extension
// object, the pool object, the creation parameters and the idle event. Routine slots sit
// at fixed byte offsets of each object; the offsets are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

struct Puddle;
struct PuddleIdleEvent;

// The worker routine: (ignored first argument, enqueued work item); result not used.
using PuddleWorkerRoutine = void (*)(void* unused, void* item);

// Pool creation parameters (104 bytes; every byte not listed is zero).
struct PuddleCreateParams {
  std::int64_t worker_count;        // +0
  std::int64_t worker_count_again;  // +8
  std::int64_t one;                 // +16, always 1
  PuddleWorkerRoutine routine;      // +24
  std::int64_t reserved_32[3];      // +32 .. +55 (flag word at +48)
};
static_assert(sizeof(PuddleCreateParams) == 56);
inline constexpr std::size_t kPuddleCreateParamsBytes = 104;
inline constexpr std::size_t kPuddleCreateFlagOffset = 48;
inline constexpr std::uint32_t kPuddleCreateFlag = 0x80000000u;

// The loaded extension.
struct PuddleExtension {
  void* reserved_0[2];
  void (*release)(PuddleExtension* self);  // +0x10
  void* reserved_18[6];
  Puddle* (*create)(PuddleExtension* self, const void* params, void* r2, void* r3);  // +0x48
};
static_assert(offsetof(PuddleExtension, release) == 0x10);
static_assert(offsetof(PuddleExtension, create) == 0x48);

// One pool of a fixed number of workers running one routine.
struct Puddle {
  void* reserved_0[2];
  void (*destroy)(Puddle* self);                                                  // +0x10
  int (*enqueue)(Puddle* self, void* item, void* r2, void* r3, void* r4);         // +0x18
  void (*shutdown)(Puddle* self, void* r1, void* r2, void* r3);                   // +0x20
  int (*reset)(Puddle* self);                                                     // +0x28
  void* reserved_30;
  int (*signal_when_idle)(Puddle* self, PuddleIdleEvent* event);                  // +0x38
};
static_assert(offsetof(Puddle, destroy) == 0x10);
static_assert(offsetof(Puddle, enqueue) == 0x18);
static_assert(offsetof(Puddle, shutdown) == 0x20);
static_assert(offsetof(Puddle, reset) == 0x28);
static_assert(offsetof(Puddle, signal_when_idle) == 0x38);

// The event a pool signals once it is idle: destroy at +0x10, set at +0x18.
struct PuddleIdleEvent {
  void* reserved_0[2];
  void (*destroy)(PuddleIdleEvent* self);  // +0x10
  void (*set)(PuddleIdleEvent* self);      // +0x18
};
static_assert(offsetof(PuddleIdleEvent, destroy) == 0x10);
static_assert(offsetof(PuddleIdleEvent, set) == 0x18);
