// The threaded AVL tree: insertion retraces the path it descended (kept on a fixed stack) and
// rebalances at the first ancestor that leans towards the new node; removal replaces a node of
// two children by its neighbour and retraces until a subtree keeps its height. Rotations turn
// a link that loses its child into a thread to the node that moved into its place.
#include "parse/threaded_tree.h"

#include <cassert>
#include <cstring>

namespace {

constexpr int kInsertPath = 90;
constexpr int kDeletePath = 92;
constexpr std::uintptr_t kNoNeighbour = 1;

bool is_child(std::uintptr_t link) { return link > kNoNeighbour && (link & 1) == 0; }
ThreadedNode* node_of(std::uintptr_t link) { return reinterpret_cast<ThreadedNode*>(link & ~std::uintptr_t{1}); }
std::uintptr_t child_link(const ThreadedNode* n) { return reinterpret_cast<std::uintptr_t>(n); }
std::uintptr_t thread_to(const ThreadedNode* n) { return reinterpret_cast<std::uintptr_t>(n) | 1; }

std::uintptr_t& link(ThreadedNode* n, int side) { return side == 0 ? n->left : n->right; }
int lean_of(int side) { return side == 0 ? -1 : 1; }

// Key comparisons: the key of `key_node` against a node of the tree.
struct IntKey {
  std::int32_t offset;
  int operator()(const void* key, const ThreadedNode* n) const {
    std::int32_t a, b;
    std::memcpy(&a, key, sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(n) + offset, sizeof b);
    return a < b ? -1 : (a > b ? 1 : 0);
  }
};
struct ByteKey {
  std::int32_t offset;
  std::int32_t length;
  int operator()(const void* key, const ThreadedNode* n) const {
    return std::memcmp(key, reinterpret_cast<const char*>(n) + offset, static_cast<std::size_t>(length));
  }
};

template <typename Compare>
ThreadedNode* find(ThreadedNode* root, const void* key, Compare compare) {
  ThreadedNode* p = root;
  while (p != nullptr) {
    const int c = compare(key, p);
    if (c == 0) return p;
    const std::uintptr_t next = c < 0 ? p->left : p->right;
    if (!is_child(next)) return nullptr;
    p = node_of(next);
  }
  return nullptr;
}

// Rotates the subtree at `a`, which leans two levels towards `side`, and returns its new root.
// Balances follow insertion when the taller child leans; a balanced taller child (possible only
// after a removal) leaves the subtree's height unchanged.
ThreadedNode* rotate(ThreadedNode* a, int side) {
  const int other = 1 - side;
  ThreadedNode* b = node_of(link(a, side));
  if (b->balance != lean_of(other)) {
    // Single rotation: b's inner subtree moves to a.
    const std::uintptr_t inner = link(b, other);
    link(a, side) = is_child(inner) ? inner : thread_to(b);
    link(b, other) = child_link(a);
    if (b->balance == 0) {
      a->balance = static_cast<std::int16_t>(lean_of(side));
      b->balance = static_cast<std::int16_t>(lean_of(other));
    } else {
      a->balance = b->balance = 0;
    }
    return b;
  }
  ThreadedNode* c = node_of(link(b, other));
  const std::uintptr_t c_outer = link(c, side);
  const std::uintptr_t c_inner = link(c, other);
  link(a, side) = is_child(c_inner) ? c_inner : thread_to(c);
  link(b, other) = is_child(c_outer) ? c_outer : thread_to(c);
  link(c, other) = child_link(a);
  link(c, side) = child_link(b);
  a->balance = c->balance == lean_of(side) ? static_cast<std::int16_t>(lean_of(other)) : std::int16_t{0};
  b->balance = c->balance == lean_of(other) ? static_cast<std::int16_t>(lean_of(side)) : std::int16_t{0};
  c->balance = 0;
  return c;
}

void replace_in_parent(ThreadedNode** root, ThreadedNode* const* path, const int* sides, int at,
                       ThreadedNode* subtree) {
  if (at < 0) {
    *root = subtree;
  } else {
    link(path[at], sides[at]) = child_link(subtree);
  }
}

template <typename Compare>
ThreadedNode* insert(ThreadedNode** root, ThreadedNode* node, Compare compare) {
  if (*root == nullptr) {
    node->left = node->right = kNoNeighbour;
    node->balance = 0;
    *root = node;
    return node;
  }
  ThreadedNode* path[kInsertPath];
  int sides[kInsertPath];
  int depth = 0;
  ThreadedNode* p = *root;
  for (;;) {
    const int c = compare(node, p);
    if (c == 0) return p;
    assert(depth < kInsertPath);
    path[depth] = p;
    sides[depth] = c < 0 ? 0 : 1;
    ++depth;
    const std::uintptr_t next = link(p, c < 0 ? 0 : 1);
    if (!is_child(next)) break;
    p = node_of(next);
  }
  const int side = sides[depth - 1];
  if (side == 0) {
    node->left = p->left;
    node->right = thread_to(p);
    p->left = child_link(node);
  } else {
    node->right = p->right;
    node->left = thread_to(p);
    p->right = child_link(node);
  }
  node->balance = 0;
  for (int i = depth - 1; i >= 0; --i) {
    ThreadedNode* a = path[i];
    const int grown = sides[i];
    if (a->balance == 0) {
      a->balance = static_cast<std::int16_t>(lean_of(grown));
      continue;
    }
    if (a->balance == lean_of(1 - grown)) {
      a->balance = 0;
      break;
    }
    replace_in_parent(root, path, sides, i - 1, rotate(a, grown));
    break;
  }
  return node;
}

// The insertion comparators take the new node; its key sits at the same offset.
struct IntNodeKey {
  std::int32_t offset;
  int operator()(const ThreadedNode* a, const ThreadedNode* b) const {
    return IntKey{offset}(reinterpret_cast<const char*>(a) + offset, b);
  }
};
struct ByteNodeKey {
  std::int32_t offset;
  std::int32_t length;
  int operator()(const ThreadedNode* a, const ThreadedNode* b) const {
    return ByteKey{offset, length}(reinterpret_cast<const char*>(a) + offset, b);
  }
};

}  // namespace

ThreadedNode* insert_threaded_node_int(ThreadedNode** root, ThreadedNode* node, std::int32_t key_offset) {
  return insert(root, node, IntNodeKey{key_offset});
}

ThreadedNode* insert_threaded_node_bytes(ThreadedNode** root, ThreadedNode* node, std::int32_t key_offset,
                                         std::int32_t key_length) {
  return insert(root, node, ByteNodeKey{key_offset, key_length});
}

ThreadedNode* find_threaded_node_int(ThreadedNode* root, const std::int32_t* key, std::int32_t key_offset) {
  return find(root, key, IntKey{key_offset});
}

ThreadedNode* find_threaded_node_bytes(ThreadedNode* root, const void* key, std::int32_t key_offset,
                                       std::int32_t key_length) {
  return find(root, key, ByteKey{key_offset, key_length});
}

ThreadedNode* first_threaded_node(ThreadedNode* root) {
  if (root == nullptr) return nullptr;
  ThreadedNode* p = root;
  while (is_child(p->left)) p = node_of(p->left);
  return p;
}

ThreadedNode* next_threaded_node(ThreadedNode* node) {
  if (node == nullptr) return nullptr;
  if (!is_child(node->right)) return node->right == kNoNeighbour ? nullptr : node_of(node->right);
  ThreadedNode* p = node_of(node->right);
  while (is_child(p->left)) p = node_of(p->left);
  return p;
}

ThreadedNode* delete_threaded_node_int(ThreadedNode** root, const std::int32_t* key, std::int32_t key_offset) {
  const IntKey compare{key_offset};
  ThreadedNode* path[kDeletePath];
  int sides[kDeletePath];
  int depth = 0;
  ThreadedNode* target = *root;
  while (target != nullptr) {
    const int c = compare(key, target);
    if (c == 0) break;
    assert(depth < kDeletePath);
    path[depth] = target;
    sides[depth] = c < 0 ? 0 : 1;
    ++depth;
    const std::uintptr_t next = link(target, sides[depth - 1]);
    if (!is_child(next)) return nullptr;
    target = node_of(next);
  }
  if (target == nullptr) return nullptr;
  const int parent_at = depth - 1;

  if (is_child(target->left) && is_child(target->right)) {
    // The neighbour on the taller (or, when even, the left) side takes the node's place.
    const int side = target->balance > 0 ? 1 : 0;
    const int other = 1 - side;
    const int target_at = depth;
    path[depth] = target;
    sides[depth] = side;
    ++depth;
    ThreadedNode* r = node_of(link(target, side));
    while (is_child(link(r, other))) {
      path[depth] = r;
      sides[depth] = other;
      ++depth;
      r = node_of(link(r, other));
    }
    // The neighbour on the far side of the node, whose thread points at it, now points at r.
    ThreadedNode* far = node_of(link(target, other));
    while (is_child(link(far, side))) far = node_of(link(far, side));
    link(far, side) = thread_to(r);
    if (r != node_of(link(target, side))) {
      // r leaves its place: its one child (a leaf) or a thread to r takes it.
      ThreadedNode* q = path[depth - 1];
      const std::uintptr_t inner = link(r, side);
      link(q, other) = is_child(inner) ? inner : thread_to(r);
      link(r, side) = link(target, side);
    }
    link(r, other) = link(target, other);
    r->balance = target->balance;
    path[target_at] = r;
    replace_in_parent(root, path, sides, parent_at, r);
  } else {
    ThreadedNode* replacement = nullptr;
    if (is_child(target->left)) {
      replacement = node_of(target->left);
      replacement->right = target->right;
    } else if (is_child(target->right)) {
      replacement = node_of(target->right);
      replacement->left = target->left;
    }
    if (replacement != nullptr) {
      replace_in_parent(root, path, sides, parent_at, replacement);
    } else if (parent_at < 0) {
      *root = nullptr;
    } else {
      link(path[parent_at], sides[parent_at]) = link(target, sides[parent_at]);
    }
  }

  for (int i = depth - 1; i >= 0; --i) {
    ThreadedNode* a = path[i];
    const int shortened = sides[i];
    if (a->balance == 0) {
      a->balance = static_cast<std::int16_t>(lean_of(1 - shortened));
      break;
    }
    if (a->balance == lean_of(shortened)) {
      a->balance = 0;
      continue;
    }
    const bool balanced_child = node_of(link(a, 1 - shortened))->balance == 0;
    ThreadedNode* top = rotate(a, 1 - shortened);
    replace_in_parent(root, path, sides, i - 1, top);
    if (balanced_child) break;
  }
  target->left = target->right = 0;
  return target;
}
