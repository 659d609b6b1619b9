// Records the host hands to the module, at the offsets the host fixes: the interface
// record, session and procedure context, the kernel record and the host objects reached
// from it (allocators, named pools, extensions, events, thread interfaces). Only the
// fields the module reads are named; the rest is padding. Shared by module and host.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A host routine as stored in a vector; each caller casts it to the operation's signature.
typedef void (*HostRoutine)(void);

// The step's clean-up routine; the host passes four arguments the module does not read.
typedef void (*HostCleanupRoutine)(void* a, void* b, void* c, void* d);

struct HostAllocator;
struct HostKernel;
struct HostEvent;
struct HostThreadInterface;
struct HostNamedPool;
struct HostExtension;

// Allocation flags.
enum : std::int64_t {
  kAllocZeroFill = 0x0002,   // the block is zero-filled
  kAllocPlain = 0x0004,      // present on nearly every request; nothing relies on it
  kAllocNeverNull = 0x1000,  // the host ends the step (1016) rather than return null
  kAllocTagged = 0x2000,     // present on every request to a HostAllocator
};

// Memory allocator: main, secondary, pools. free is called as free(a, block, -1, 4).
struct HostAllocator {
  void* (*allocate)(HostAllocator* self, std::int64_t size, std::int64_t flags);
  std::int64_t (*free)(HostAllocator* self, void* block, std::int64_t a, std::int64_t b);
};
static_assert(offsetof(HostAllocator, allocate) == 0x00);
static_assert(offsetof(HostAllocator, free) == 0x08);

struct HostProcedureContext {
  unsigned char reserved0[0x20];
  void* proc_state;  // +0x20 the running step's procedure state
  unsigned char reserved1[0xa0 - 0x28];
  void* parse_context;  // +0xa0 the step's parse context
  unsigned char reserved2[0x100 - 0xa8];
};
static_assert(offsetof(HostProcedureContext, proc_state) == 0x20);
static_assert(offsetof(HostProcedureContext, parse_context) == 0xa0);

// The record between the session and the procedure context.
struct HostStepLink {
  unsigned char reserved0[0x50];
  HostProcedureContext* procedure;  // +0x50
};
static_assert(offsetof(HostStepLink, procedure) == 0x50);

struct HostSession {
  std::uintptr_t current_session;  // +0x00 the value 1 means this record itself
  unsigned char reserved0[0x48 - 0x08];
  HostStepLink* step_link;  // +0x48
  unsigned char reserved1[0x110 - 0x50];
  void* session_handle;  // +0x110 taken by closures, session pools, option sets, formats
  unsigned char reserved2[0x120 - 0x118];
};
static_assert(offsetof(HostSession, current_session) == 0x00);
static_assert(offsetof(HostSession, step_link) == 0x48);
static_assert(offsetof(HostSession, session_handle) == 0x110);

// The active collation record: byte +0x48 non-zero asks for folded comparison.
struct HostCollationRecord {
  unsigned char reserved0[0x48];
  std::uint8_t folded_compare;  // +0x48
  unsigned char reserved1[7];
};
static_assert(offsetof(HostCollationRecord, folded_compare) == 0x48);

struct HostCollationObject {
  unsigned char reserved0[0x18];
  HostCollationRecord* active;  // +0x18 null when no collation is active
};
static_assert(offsetof(HostCollationObject, active) == 0x18);

struct HostNationalLanguageRecord {
  unsigned char reserved0[0x2c];
  std::int32_t encoding;  // +0x2c the session's encoding number
};
static_assert(offsetof(HostNationalLanguageRecord, encoding) == 0x2c);

struct HostCpuFeatures {
  unsigned char reserved0[0x310];
  const std::uint32_t* capability_word;  // +0x310 bit 0x20: wide vector instructions
};
static_assert(offsetof(HostCpuFeatures, capability_word) == 0x310);

inline constexpr std::uint32_t kCapabilityWideVectors = 0x20;

// The interface record handed to mcn_main.
struct HostInterface {
  HostRoutine* const* vectors;  // +0x00 entry v points to vector v, a table indexed by slot
  std::uint8_t* usage_bytes;    // +0x08 one byte per vector number
  unsigned char reserved0[0x20 - 0x10];
  HostSession* session;                  // +0x20
  HostAllocator* secondary_allocator;    // +0x28
  const unsigned char* upcase_table;     // +0x30 256 bytes
  unsigned char reserved1[0x68 - 0x38];
  HostCollationObject* collation;        // +0x68
  unsigned char reserved2[0x98 - 0x70];
  HostAllocator* main_allocator;         // +0x98
  unsigned char reserved3[0x108 - 0xa0];
  HostNationalLanguageRecord* national_language;  // +0x108
  unsigned char reserved4[0x1c0 - 0x110];
  std::uintptr_t* current_session_cell;  // +0x1c0 may be null
  unsigned char reserved5[0x1f0 - 0x1c8];
  HostCpuFeatures* cpu_features;         // +0x1f0
  unsigned char reserved6[0x290 - 0x1f8];
  HostKernel* kernel;                    // +0x290
  unsigned char reserved7[0x2f8 - 0x298];
  void* no_session;                      // +0x2f8 null while a procedure step runs
};
static_assert(offsetof(HostInterface, vectors) == 0x00);
static_assert(offsetof(HostInterface, usage_bytes) == 0x08);
static_assert(offsetof(HostInterface, session) == 0x20);
static_assert(offsetof(HostInterface, secondary_allocator) == 0x28);
static_assert(offsetof(HostInterface, upcase_table) == 0x30);
static_assert(offsetof(HostInterface, collation) == 0x68);
static_assert(offsetof(HostInterface, main_allocator) == 0x98);
static_assert(offsetof(HostInterface, national_language) == 0x108);
static_assert(offsetof(HostInterface, current_session_cell) == 0x1c0);
static_assert(offsetof(HostInterface, cpu_features) == 0x1f0);
static_assert(offsetof(HostInterface, kernel) == 0x290);
static_assert(offsetof(HostInterface, no_session) == 0x2f8);

// Thread description passed to host_create_thread.
struct HostThreadDescription {
  void (*routine)(void* argument);  // +0x00
  unsigned char reserved0[0x18 - 0x08];
  void* argument;      // +0x18
  void* zero;          // +0x20
  HostEvent* ended;    // +0x28 set by the host when the thread ends
  unsigned char reserved1[0x38 - 0x30];
  std::uint32_t flags;  // +0x38 0x80000000
  std::uint32_t reserved2;
};
static_assert(offsetof(HostThreadDescription, argument) == 0x18);
static_assert(offsetof(HostThreadDescription, ended) == 0x28);
static_assert(offsetof(HostThreadDescription, flags) == 0x38);

// The kernel record: routines taking the kernel first (except the attribute query).
struct HostKernel {
  unsigned char reserved0[0x10];
  HostEvent* (*create_event)(HostKernel* k, void* parameters, void* a, void* b);  // +0x10
  unsigned char reserved1[0x30 - 0x18];
  HostNamedPool* (*create_named_pool)(HostKernel* k, const std::int32_t* parameters, void* a,
                                      const char* name);  // +0x30
  unsigned char reserved2[0x48 - 0x38];
  HostExtension* (*load_extension)(HostKernel* k, const char16_t* name, std::int64_t length,
                                   std::int64_t flags);  // +0x48
  void* (*create_thread)(HostKernel* k, HostThreadDescription* description, void* a,
                         void* b);                       // +0x50
  HostThreadInterface* (*thread_interface)(HostKernel* k);  // +0x58
  unsigned char reserved3[0x70 - 0x60];
  std::int32_t (*config_value)(HostKernel* k, const char16_t* key, std::int64_t length,
                               std::int64_t kind, void* result, std::int64_t* size);  // +0x70
  unsigned char reserved4[0xd8 - 0x78];
  void* nls_object;  // +0xd8 the national-language object
  unsigned char reserved5[0x108 - 0xe0];
  std::uint64_t (*attribute_query)(std::int64_t code, std::uint32_t* result,
                                   std::int64_t flags);  // +0x108
  unsigned char reserved6[0x5a0 - 0x110];
  HostThreadInterface* default_thread_interface;  // +0x5a0
  unsigned char reserved7[0x5b0 - 0x5a8];
};
static_assert(offsetof(HostKernel, create_event) == 0x10);
static_assert(offsetof(HostKernel, create_named_pool) == 0x30);
static_assert(offsetof(HostKernel, load_extension) == 0x48);
static_assert(offsetof(HostKernel, create_thread) == 0x50);
static_assert(offsetof(HostKernel, thread_interface) == 0x58);
static_assert(offsetof(HostKernel, config_value) == 0x70);
static_assert(offsetof(HostKernel, nls_object) == 0xd8);
static_assert(offsetof(HostKernel, attribute_query) == 0x108);
static_assert(offsetof(HostKernel, default_thread_interface) == 0x5a0);

// What the national-language object tells about an encoding.
struct HostNlsInfo {
  unsigned char reserved0[0x14];
  std::int8_t bytes_per_character;  // +0x14
  unsigned char reserved1[0x20 - 0x15];
};
static_assert(offsetof(HostNlsInfo, bytes_per_character) == 0x14);

struct HostTextService;

// The national-language object (kernel +0xd8): +0x68 describes an encoding, 0 on success;
// +0x200 creates the text service of an encoding (qor/abi/text_service.h), 0 on success.
struct HostNlsObject {
  unsigned char reserved0[0x68];
  std::int32_t (*describe_encoding)(HostNlsObject* self, std::int32_t encoding, HostNlsInfo* info);  // +0x68
  unsigned char reserved1[0x200 - 0x70];
  std::int32_t (*create_text_service)(HostNlsObject* self, std::int64_t encoding, std::int64_t zero,
                                      HostTextService** out);  // +0x200
};
static_assert(offsetof(HostNlsObject, describe_encoding) == 0x68);
static_assert(offsetof(HostNlsObject, create_text_service) == 0x200);

// Named pool from kernel +0x30.
// Flag of a named pool's allocate: the block is zero-filled.
inline constexpr std::int64_t kNamedPoolZeroFill = 0x80000000LL;
struct HostNamedPool {
  unsigned char reserved0[0x10];
  void (*destroy)(HostNamedPool* pool);                                              // +0x10
  void* (*allocate)(HostNamedPool* pool, std::int64_t size, std::int64_t flags);     // +0x18
  void (*free)(HostNamedPool* pool, void* block);                                    // +0x20
};
static_assert(offsetof(HostNamedPool, destroy) == 0x10);
static_assert(offsetof(HostNamedPool, allocate) == 0x18);

// Extension from kernel +0x48; the slots after +0x10 belong to each extension.
struct HostExtension {
  unsigned char reserved0[0x10];
  void (*release)(HostExtension* extension);  // +0x10
  unsigned char reserved1[0x58 - 0x18];
  HostRoutine create_context;  // +0x58 (matrix extension) creates a per-group context
  unsigned char reserved2[0x100 - 0x60];
};
static_assert(offsetof(HostExtension, release) == 0x10);
static_assert(offsetof(HostExtension, create_context) == 0x58);

// Event status codes.
inline constexpr std::uint32_t kEventStop = 0x803FC009;
inline constexpr std::uint32_t kEventFailure = 0x803FC002;

struct HostEvent {
  unsigned char reserved0[0x10];
  void (*destroy)(HostEvent* event);                            // +0x10
  unsigned char reserved1[0x20 - 0x18];
  void (*reset)(HostEvent* event);                              // +0x20
  void (*set)(HostEvent* event, std::uint32_t status);          // +0x28
  std::uint8_t (*test)(HostEvent* event, std::uint32_t* status);  // +0x30
};
static_assert(offsetof(HostEvent, destroy) == 0x10);
static_assert(offsetof(HostEvent, reset) == 0x20);
static_assert(offsetof(HostEvent, set) == 0x28);
static_assert(offsetof(HostEvent, test) == 0x30);

struct HostThreadInterface {
  unsigned char reserved0[0x70];
  std::uint32_t (*wait)(HostThreadInterface* self, std::int64_t count, HostEvent** events,
                        std::int64_t* out, std::uint8_t flag, std::int64_t timeout);  // +0x70
};
static_assert(offsetof(HostThreadInterface, wait) == 0x70);

}  // extern "C"

// Records of the data-set and sort operations of the table (host_ops_dataset.def).
#include "qor/abi/dataset.h"
#include "qor/abi/sort_request.h"
