// A height-balanced (AVL) search tree over caller-owned nodes whose empty child links are
// threads to the in-order neighbours, so that a walk in key order needs no stack. The key sits
// in the caller's node at a byte offset named on every call: a signed 32-bit integer or a run
// of bytes compared as unsigned bytes. The tree never allocates.
#pragma once

#include <cstdint>

// Header at the start of every node. A link with its low bit set is a thread (the node's
// in-order neighbour on that side, or nothing for the bare value 1); otherwise it is a child.
struct ThreadedNode {
  std::uintptr_t left;
  std::uintptr_t right;
  std::int16_t balance;  // right subtree's height minus the left one's: -1, 0 or +1
};

// Inserts `node` unless a node with an equal key is present. Returns `node` when it was
// inserted, else the node already in the tree (`node` stays unlinked).
ThreadedNode* insert_threaded_node_int(ThreadedNode** root, ThreadedNode* node, std::int32_t key_offset);
ThreadedNode* insert_threaded_node_bytes(ThreadedNode** root, ThreadedNode* node, std::int32_t key_offset,
                                         std::int32_t key_length);

// The node whose key equals the given key, or null.
ThreadedNode* find_threaded_node_int(ThreadedNode* root, const std::int32_t* key, std::int32_t key_offset);
ThreadedNode* find_threaded_node_bytes(ThreadedNode* root, const void* key, std::int32_t key_offset,
                                       std::int32_t key_length);

// Removes the node with the key and returns it (links set to 0), or null when there is none.
ThreadedNode* delete_threaded_node_int(ThreadedNode** root, const std::int32_t* key, std::int32_t key_offset);

// The node with the smallest key (null for an empty tree), and the in-order successor of a
// node (null after the largest key and for a null node). The tree may not change during a walk.
ThreadedNode* first_threaded_node(ThreadedNode* root);
ThreadedNode* next_threaded_node(ThreadedNode* node);
