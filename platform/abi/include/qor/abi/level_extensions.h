// The balanced-tree extension "zqeavl" and the associative-array extension "zqeaa" as the
// module sees them: extension objects with their own slots, the tree over caller-owned
// nodes (16 link words first, key at a fixed offset) and the text-keyed table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/abi/host_interface.h"

extern "C" {

struct HostAvlTree;
struct HostAssociativeArray;

// How a tree compares keys: bytes (memcmp over the key length) or one double.
enum : std::int32_t { kTreeKeyBytes = 0, kTreeKeyDouble = 1 };

// The tree extension: +0x10 release, +0x18 create a tree (key offset in the node, key
// length in bytes, key kind), null on failure or bad arguments.
struct HostTreeExtension {
  unsigned char reserved0[0x10];
  void (*release)(HostTreeExtension* self);  // +0x10
  HostAvlTree* (*create_tree)(HostTreeExtension* self, std::int32_t key_offset,
                              std::int32_t key_length, std::int32_t key_kind);  // +0x18
  unsigned char reserved1[0x100 - 0x20];
};
static_assert(offsetof(HostTreeExtension, release) == offsetof(HostExtension, release));
static_assert(offsetof(HostTreeExtension, create_tree) == 0x18);
static_assert(sizeof(HostTreeExtension) == sizeof(HostExtension));

// A tree of nodes the caller allocates and keeps alive while the tree holds them.
// insert returns the node itself when the key was new, the node already holding the
// key otherwise, null when the tree could not grow. to_list links the nodes in key order
// through their first word (the last one holds null) and returns the first.
struct HostAvlTree {
  unsigned char reserved0[0x10];
  void (*destroy)(HostAvlTree* self);                        // +0x10
  void* (*insert)(HostAvlTree* self, void* node);            // +0x18
  void* (*find)(HostAvlTree* self, const void* key);         // +0x20
  void* (*to_list)(HostAvlTree* self);                       // +0x28
  std::int64_t (*count)(HostAvlTree* self);                  // +0x30
};
static_assert(offsetof(HostAvlTree, destroy) == 0x10);
static_assert(offsetof(HostAvlTree, insert) == 0x18);
static_assert(offsetof(HostAvlTree, find) == 0x20);
static_assert(offsetof(HostAvlTree, to_list) == 0x28);
static_assert(offsetof(HostAvlTree, count) == 0x30);

// The table extension: +0x10 release, +0x18 create a table keyed by texts of a fixed
// length in bytes (null on failure or a length below 1).
struct HostTableExtension {
  unsigned char reserved0[0x10];
  void (*release)(HostTableExtension* self);  // +0x10
  HostAssociativeArray* (*create_table)(HostTableExtension* self,
                                        std::int32_t key_length);  // +0x18
  unsigned char reserved1[0x100 - 0x20];
};
static_assert(offsetof(HostTableExtension, release) == offsetof(HostExtension, release));
static_assert(offsetof(HostTableExtension, create_table) == 0x18);
static_assert(sizeof(HostTableExtension) == sizeof(HostExtension));

// put: 0 stored (a value under the same key is replaced), 1 out of memory.
// get: 1 found (value written), 0 absent.
struct HostAssociativeArray {
  unsigned char reserved0[0x10];
  void (*destroy)(HostAssociativeArray* self);                                        // +0x10
  std::int32_t (*put)(HostAssociativeArray* self, const void* key, std::int64_t value);  // +0x18
  std::int32_t (*get)(HostAssociativeArray* self, const void* key, std::int64_t* value);  // +0x20
  std::int64_t (*count)(HostAssociativeArray* self);                                  // +0x28
};
static_assert(offsetof(HostAssociativeArray, destroy) == 0x10);
static_assert(offsetof(HostAssociativeArray, put) == 0x18);
static_assert(offsetof(HostAssociativeArray, get) == 0x20);
static_assert(offsetof(HostAssociativeArray, count) == 0x28);

}  // extern "C"
