// The thread-pool extension "zqepdl" ("puddle") as the module sees it: the extension
// object (a HostExtension with its own slots), the pool object and the creation
// parameters. Routine slots sit at fixed byte offsets, pinned below. A pool signals a
// HostEvent (set with status 0) once it is idle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/abi/host_interface.h"

extern "C" {

struct Puddle;

// The worker routine: (ignored first argument, enqueued work item); result not used.
typedef void (*PuddleWorkerRoutine)(void* unused, void* item);

// Pool creation parameters (104 bytes; every byte not listed is zero).
inline constexpr std::size_t kPuddleCreateParamsBytes = 104;
inline constexpr std::size_t kPuddleCreateFlagOffset = 48;
inline constexpr std::uint32_t kPuddleCreateFlag = 0x80000000u;
struct PuddleCreateParams {
  std::int64_t worker_count;        // +0
  std::int64_t worker_count_again;  // +8
  std::int64_t one;                 // +16, always 1
  PuddleWorkerRoutine routine;      // +24
  unsigned char reserved[kPuddleCreateParamsBytes - 32];  // flag word at +48
};
static_assert(sizeof(PuddleCreateParams) == kPuddleCreateParamsBytes);
static_assert(offsetof(PuddleCreateParams, routine) == 24);

// The loaded extension: a HostExtension whose slot +0x48 creates a pool.
struct PuddleExtension {
  unsigned char reserved0[0x10];
  void (*release)(PuddleExtension* self);  // +0x10
  unsigned char reserved1[0x48 - 0x18];
  Puddle* (*create)(PuddleExtension* self, const PuddleCreateParams* params, void* r2,
                    void* r3);  // +0x48
  unsigned char reserved2[0x100 - 0x50];
};
static_assert(offsetof(PuddleExtension, release) == offsetof(HostExtension, release));
static_assert(offsetof(PuddleExtension, create) == 0x48);
static_assert(sizeof(PuddleExtension) == sizeof(HostExtension));

// One pool of a fixed number of workers running one routine.
struct Puddle {
  unsigned char reserved0[0x10];
  void (*destroy)(Puddle* self);                                           // +0x10
  std::int32_t (*enqueue)(Puddle* self, void* item, void* r2, void* r3, void* r4);  // +0x18
  void (*shutdown)(Puddle* self, void* r1, void* r2, void* r3);            // +0x20
  std::int32_t (*reset)(Puddle* self);  // +0x28 non-zero when an item failed since the last reset
  unsigned char reserved1[0x38 - 0x30];
  std::int32_t (*signal_when_idle)(Puddle* self, HostEvent* event);        // +0x38
};
static_assert(offsetof(Puddle, destroy) == 0x10);
static_assert(offsetof(Puddle, enqueue) == 0x18);
static_assert(offsetof(Puddle, shutdown) == 0x20);
static_assert(offsetof(Puddle, reset) == 0x28);
static_assert(offsetof(Puddle, signal_when_idle) == 0x38);

}  // extern "C"
