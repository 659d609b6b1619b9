// A height-balanced (AVL) search tree over caller-allocated nodes: insert-or-find, find,
// and an in-order walk one node per call. Level combinations, column names and level-tree
// walks use it; the host's level trees share the node header.
#pragma once

#include <cstdint>

// Header at the start of every node; the caller's key follows at a key offset of its choice.
struct OrderedTreeNode {
  OrderedTreeNode* left;
  OrderedTreeNode* right;
  std::int16_t balance;  // -1 left higher, 0 even, +1 right higher; 17 on a root being walked
};

// (first node, second node, key length, key offset) -> negative, 0 or positive. The node
// being inserted or searched for is always the first argument.
using OrderedTreeCompare = int (*)(const void* a, const void* b, std::int32_t key_length, std::int32_t key_offset);

// Inserts `node` unless an equal key is present: returns the node already in the tree (the
// new node is left untouched), the new node after linking it, or null after an inconsistent
// comparison (diagnostic note "ztrebld: invalid compare"). Without a comparator a positive
// key length compares bytes, a negative one compares doubles.
OrderedTreeNode* insert_tree_node(OrderedTreeNode** tree, OrderedTreeNode* node, std::int32_t key_length,
                                  std::int32_t key_offset, OrderedTreeCompare compare);

// Links `count` nodes, given in ascending key order with distinct keys, into a height-balanced
// tree and returns its root (null for none): what inserting them one by one would give in
// shape class, at the cost of one pass.
OrderedTreeNode* build_balanced_tree(OrderedTreeNode* const* sorted, std::int64_t count);

// The node whose key equals the key node's, or null.
OrderedTreeNode* find_tree_node(OrderedTreeNode* const* tree, const void* key_node, std::int32_t key_length,
                                std::int32_t key_offset, OrderedTreeCompare compare);

// Next node in ascending key order (the first call on a root starts the walk), null at the
// end. While a walk is open the tree must not be changed or searched.
OrderedTreeNode* next_tree_node(OrderedTreeNode* root);

// Ends an open walk on the root early; nothing when no walk is open.
void end_tree_walk(OrderedTreeNode* root);

// Compares key length / 4 int32 values at the key offset (signed, in order).
int compare_int_keys(const void* a, const void* b, std::int32_t key_length, std::int32_t key_offset);

// Compares the NUL-terminated texts at the key offset as blank-padded texts.
int compare_name_keys(const void* a, const void* b, std::int32_t key_length, std::int32_t key_offset);
