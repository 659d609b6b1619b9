// Hash of the tree nodes a pass has entered so far, keyed by the bytes at a fixed offset in
// each node: a key met before finds its node in about one probe, and only a new key descends
// the ordered tree. Used by the level pass and the combination pass; tables come from a pool.
// A key of at most eight bytes is kept in the slot itself, so that a look-up reads no node;
// a longer one keeps its hash there, so that only a node with the same hash is read.
#pragma once

#include <cstdint>

#include "host/host_memory.h"

struct NodeKeySlot {
  std::uint64_t check;  // the key's bytes (keys of up to eight bytes) or its hash
  void* node;           // null: the slot is free
};

struct NodeKeyIndex {
  std::int32_t key_offset = 0;  // where a node's key starts
  NodeKeySlot* slots = nullptr;
  std::int64_t mask = 0;        // slot count - 1
  std::int64_t count = 0;       // nodes held
  bool mapped = false;          // the slots are a mapping of their own (release_indexed_nodes)
};

// Keys of this many bytes or fewer live in the slots.
inline constexpr std::int32_t kSlotKeyBytes = 8;

// The node whose `width` key bytes equal those at `key`, or null when the index has none.
void* find_indexed_node(const NodeKeyIndex& index, const void* key, std::int32_t width);

// Starts loading the slot where a look-up of the key begins, for a look-up a little later; it
// changes nothing, and a table grown in between only makes it useless.
void prefetch_indexed_slot(const NodeKeyIndex& index, const void* key, std::int32_t width);

// Holds a node whose key the index does not have yet, growing the slot table from `pool`;
// past the largest table the node is left out (its look-ups then fall back to the tree) and
// the result is false.
bool add_indexed_node(HostAllocator* pool, NodeKeyIndex& index, void* node, std::int32_t width);

// Calls f(check, node) for every node the index holds, in slot order: `check` is the key's
// bytes for a key of up to kSlotKeyBytes bytes (the bytes past the key zero), else its hash.
template <typename F>
void for_each_indexed_node(const NodeKeyIndex& index, F&& f) {
  if (index.count == 0 || index.slots == nullptr) return;
  for (std::int64_t i = 0; i <= index.mask; ++i) {
    if (index.slots[i].node != nullptr) f(index.slots[i].check, index.slots[i].node);
  }
}

// Gives back a table of the index's own (a large one) and empties the index; a table from the
// pool stays with the pool. The index may be filled again after.
void release_indexed_nodes(NodeKeyIndex& index);

// The same for a key of at most kSlotKeyBytes bytes given apart from the pointer, which the
// index never reads: find_indexed_node then returns `value` for that key.
bool add_indexed_value(HostAllocator* pool, NodeKeyIndex& index, const void* key, std::int32_t width, void* value);
