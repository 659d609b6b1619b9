// The ordered tree: AVL insertion after Knuth's Algorithm A (TAOCP 6.2.3), lookup, and an
// in-order walk whose state hangs on the walked root, so a walk costs one fixed-size block.
#include "levelize/ordered_tree.h"

#include <cassert>
#include <cstring>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "parse/text_utils.h"

namespace {

// Keeps caller-owned nodes in key order in a height-balanced tree. Insertion and lookup share one
// comparison, so a tree needs the same key length, offset and comparator throughout, while the
// bulk build relies on the order it is given. A walk borrows the root: the root's left link and
// balance hold the walk's state until the walk reaches its end or is ended early, and only then
// are they restored. The mark 17 lies outside the balances -1, 0 and 1, so it identifies an open
// walk.
constexpr std::int16_t kWalkMark = 17;
constexpr int kWalkDepth = 960;

// State of an open walk: the root's own header, and a stack of the nodes still to visit.
struct OrderedTreeWalk {
  // Holds the left link and balance that the walk overwrites in the real root, and stands in for
  // the root on the stack.
  OrderedTreeNode root_copy;
  OrderedTreeNode* stack[kWalkDepth + 1];  // stack[0] is the bottom mark
  int top;
};

// Without a comparator, a key length of 0 makes all keys equal. Doubles are copied out because the
// key offset need not align them.
int compare_nodes(const void* a, const void* b, std::int32_t key_length, std::int32_t key_offset,
                  OrderedTreeCompare compare) {
  if (compare != nullptr) return compare(a, b, key_length, key_offset);
  const auto* ka = static_cast<const unsigned char*>(a) + key_offset;
  const auto* kb = static_cast<const unsigned char*>(b) + key_offset;
  if (key_length > 0) return std::memcmp(ka, kb, static_cast<std::size_t>(key_length));
  if (key_length < 0) {
    double x;
    double y;
    std::memcpy(&x, ka, sizeof x);
    std::memcpy(&y, kb, sizeof y);
    return (x > y) - (x < y);
  }
  return 0;
}

// Comparators may return any magnitude, but insertion stores the result as a balance and compares
// it with balances, so it must be exactly -1, 0 or 1.
int sign_of(int c) { return (c > 0) - (c < 0); }

OrderedTreeNode*& link(OrderedTreeNode* node, int direction) { return direction < 0 ? node->left : node->right; }

// Stacks a node and its chain of left children, leaving the smallest key on top. On overflow it
// empties the stack, which next_tree_node then takes as the end of the walk.
bool push_spine(OrderedTreeWalk* walk, OrderedTreeNode* node) {
  for (; node != nullptr; node = node->left) {
    if (walk->top >= kWalkDepth) {
      host_diagnostic_note("ZTREORD: overflow stack");
      walk->top = 0;
      return false;
    }
    walk->stack[++walk->top] = node;
  }
  return true;
}

void close_walk(OrderedTreeNode* root, OrderedTreeWalk* walk) {
  root->left = walk->root_copy.left;
  root->balance = walk->root_copy.balance;
  host_free(module_interface()->main_allocator, walk, -1, 4);
}

}  // namespace

OrderedTreeNode* insert_tree_node(OrderedTreeNode** tree, OrderedTreeNode* node, std::int32_t key_length,
                                  std::int32_t key_offset, OrderedTreeCompare compare) {
  assert(tree != nullptr && node != nullptr);
  if (*tree == nullptr) {
    node->left = node->right = nullptr;
    node->balance = 0;
    *tree = node;
    return node;
  }
  // Descend; s is the last node with a non-zero balance on the path and t its parent.
  OrderedTreeNode* t = nullptr;
  OrderedTreeNode* s = *tree;
  OrderedTreeNode* parent = nullptr;
  OrderedTreeNode* p = *tree;
  for (;;) {
    const int c = sign_of(compare_nodes(node, p, key_length, key_offset, compare));
    if (c == 0) return p;
    OrderedTreeNode* next = link(p, c);
    if (next == nullptr) {
      node->left = node->right = nullptr;
      node->balance = 0;
      link(p, c) = node;
      break;
    }
    // Rebalancing can only be needed at the deepest node that was already uneven. The path nodes
    // below it are even and will merely tip toward the new node.
    if (next->balance != 0) {
      t = p;
      s = next;
    }
    parent = p;
    p = next;
  }
  (void)parent;
  // Balances between s and the new node.
  const int a = sign_of(compare_nodes(node, s, key_length, key_offset, compare));
  // The node is already linked here, so a null result does not mean that it stayed out of the
  // tree.
  if (a == 0) {
    host_diagnostic_note("ztrebld: invalid compare");
    return nullptr;
  }
  OrderedTreeNode* r = link(s, a);
  for (OrderedTreeNode* q = r; q != node;) {
    const int c = sign_of(compare_nodes(node, q, key_length, key_offset, compare));
    if (c == 0) {
      host_diagnostic_note("ztrebld: invalid compare");
      return nullptr;
    }
    q->balance = static_cast<std::int16_t>(c);
    q = link(q, c);
  }
  // Rebalance at s.
  if (s->balance == 0) {
    // An even s means the whole path was even and s is the root: the tree grows one level and
    // stays balanced.
    s->balance = static_cast<std::int16_t>(a);
    return node;
  }
  // The new node went to the lower side, so the height of s is unchanged and nothing above it
  // needs an update.
  if (s->balance == -a) {
    s->balance = 0;
    return node;
  }
  OrderedTreeNode* subtree_root;
  // Single rotation, when r leans the same way as s. Inserting 1, 2, 3 gives s = 1 and r = 2, and
  // 2 rises to hold 1 and 3.
  if (r->balance == a) {
    link(s, a) = link(r, -a);
    link(r, -a) = s;
    s->balance = r->balance = 0;
    subtree_root = r;
  } else {
    // Double rotation, when r leans the other way. Inserting 1, 3, 2 gives s = 1, r = 3 and g = 2,
    // and g rises above both.
    OrderedTreeNode* g = link(r, -a);
    link(r, -a) = link(g, a);
    link(g, a) = r;
    link(s, a) = link(g, -a);
    link(g, -a) = s;
    // The subtrees of g are split between s and r; whichever receives the shorter one leans away
    // from it. If g is the new node itself, both end even.
    s->balance = static_cast<std::int16_t>(g->balance == a ? -a : 0);
    r->balance = static_cast<std::int16_t>(g->balance == -a ? a : 0);
    g->balance = 0;
    subtree_root = g;
  }
  // Without a parent, s was the root, so the caller's root pointer has to change.
  if (t == nullptr) {
    *tree = subtree_root;
  } else if (t->left == s) {
    t->left = subtree_root;
  } else {
    t->right = subtree_root;
  }
  return node;
}

OrderedTreeNode* find_tree_node(OrderedTreeNode* const* tree, const void* key_node, std::int32_t key_length,
                                std::int32_t key_offset, OrderedTreeCompare compare) {
  OrderedTreeNode* p = *tree;
  while (p != nullptr) {
    const int c = compare_nodes(key_node, p, key_length, key_offset, compare);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

namespace {

// Links sorted[lo, hi) under its middle node; returns the subtree's height.
int link_balanced(OrderedTreeNode* const* sorted, std::int64_t lo, std::int64_t hi, OrderedTreeNode** root) {
  if (lo >= hi) {
    *root = nullptr;
    return 0;
  }
  const std::int64_t mid = lo + (hi - lo) / 2;
  OrderedTreeNode* node = sorted[mid];
  const int left = link_balanced(sorted, lo, mid, &node->left);
  const int right = link_balanced(sorted, mid + 1, hi, &node->right);
  // The halves differ by at most one node, so this stays within -1 to 1. Four nodes put sorted[2]
  // on top, with heights 2 on the left and 1 on the right: balance -1.
  node->balance = static_cast<std::int16_t>(right - left);
  *root = node;
  return 1 + (left > right ? left : right);
}

}  // namespace

OrderedTreeNode* build_balanced_tree(OrderedTreeNode* const* sorted, std::int64_t count) {
  OrderedTreeNode* root = nullptr;
  link_balanced(sorted, 0, count, &root);
  return root;
}

OrderedTreeNode* next_tree_node(OrderedTreeNode* root) {
  if (root == nullptr) return nullptr;
  OrderedTreeWalk* walk;
  if (root->balance != kWalkMark) {
    walk = static_cast<OrderedTreeWalk*>(pool_alloc(module_interface()->main_allocator, sizeof(OrderedTreeWalk), 0));
    if (walk == nullptr) return nullptr;
    walk->root_copy = *root;
    walk->top = 0;
    walk->stack[0] = nullptr;
    root->balance = kWalkMark;
    // From here the root's left link is not a tree node, so a search or insertion during the walk
    // would misread it.
    root->left = reinterpret_cast<OrderedTreeNode*>(walk);
    walk->stack[++walk->top] = &walk->root_copy;
    push_spine(walk, walk->root_copy.left);
  } else {
    walk = reinterpret_cast<OrderedTreeWalk*>(root->left);
    if (walk->top > 0) {
      // The node returned last leaves the stack only now, and its right link is read here, so the
      // caller must keep it intact until this call.
      OrderedTreeNode* done = walk->stack[walk->top--];
      push_spine(walk, done->right);
    }
  }
  if (walk->top == 0) {
    close_walk(root, walk);
    return nullptr;
  }
  OrderedTreeNode* top = walk->stack[walk->top];
  // The caller gets the real root, never the walk's private copy.
  return top == &walk->root_copy ? root : top;
}

void end_tree_walk(OrderedTreeNode* root) {
  if (root == nullptr || root->balance != kWalkMark) return;
  close_walk(root, reinterpret_cast<OrderedTreeWalk*>(root->left));
}

int compare_int_keys(const void* a, const void* b, std::int32_t key_length, std::int32_t key_offset) {
  assert(key_length % 4 == 0);
  const auto* ka = reinterpret_cast<const std::int32_t*>(static_cast<const char*>(a) + key_offset);
  const auto* kb = reinterpret_cast<const std::int32_t*>(static_cast<const char*>(b) + key_offset);
  for (std::int32_t i = 0, n = key_length / 4; i < n; ++i) {
    // Compares instead of subtracting, since a difference of two int32 values can overflow.
    if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
  }
  return 0;
}

int compare_name_keys(const void* a, const void* b, std::int32_t, std::int32_t key_offset) {
  const char* ta = static_cast<const char*>(a) + key_offset;
  const char* tb = static_cast<const char*>(b) + key_offset;
  // The 64-bit result is reduced to its sign, because narrowing it to int could lose the sign.
  const std::int64_t c = compare_padded(ta, string_length(ta), tb, string_length(tb));
  return (c > 0) - (c < 0);
}
