// Hash of the tree nodes a pass has entered so far, keyed by the bytes at a fixed offset in
// each node: a key met before finds its node in about one probe, and only a new key descends
// the ordered tree. Used by the level pass and the combination pass; tables come from a pool.
#pragma once

#include <cstdint>

#include "host/host_memory.h"

struct NodeKeyIndex {
  std::int32_t key_offset = 0;  // where a node's key starts
  void** slots = nullptr;
  std::int64_t mask = 0;        // slot count - 1
  std::int64_t count = 0;       // nodes held
};

// The node whose `width` key bytes equal those at `key`, or null when the index has none.
void* find_indexed_node(const NodeKeyIndex& index, const void* key, std::int32_t width);

// Holds a node whose key the index does not have yet, growing the slot table from `pool`;
// past the largest table the node is left out (its look-ups then fall back to the tree).
void add_indexed_node(HostAllocator* pool, NodeKeyIndex& index, void* node, std::int32_t width);
