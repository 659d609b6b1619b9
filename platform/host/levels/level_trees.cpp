// The host's level trees (vector 10): height-balanced trees of nodes the caller allocates,
// keyed by the bytes at node + 56, and the conversion of a tree into an in-order list
// linked through each node's first word. Used by the level pass once per CLASS value.
#include <cstdint>
#include <cstring>

#include "qor/host/op_registry.h"

namespace {

constexpr std::int32_t kKeyOffset = 56;
constexpr int kMaxDepth = 96;  // an AVL tree of 2^63 nodes is shallower

struct TreeLinks {
  TreeLinks* left;
  TreeLinks* right;
  std::int16_t balance;  // height(right) - height(left)
};

int compare_keys(const TreeLinks* a, const TreeLinks* b, std::int32_t key_length) {
  const auto* ka = reinterpret_cast<const unsigned char*>(a) + kKeyOffset;
  const auto* kb = reinterpret_cast<const unsigned char*>(b) + kKeyOffset;
  const int c = std::memcmp(ka, kb, static_cast<std::size_t>(key_length > 0 ? key_length : 0));
  return (c > 0) - (c < 0);
}

TreeLinks* rotate(TreeLinks* s, int d) {
  TreeLinks*& sd = d < 0 ? s->left : s->right;
  TreeLinks* r = sd;
  TreeLinks*& r_other = d < 0 ? r->right : r->left;
  if (r->balance == d || r->balance == 0) {  // single rotation
    sd = r_other;
    r_other = s;
    if (r->balance == 0) {
      r->balance = static_cast<std::int16_t>(-d);
      s->balance = static_cast<std::int16_t>(d);
    } else {
      r->balance = s->balance = 0;
    }
    return r;
  }
  TreeLinks* g = r_other;  // double rotation
  TreeLinks*& g_same = d < 0 ? g->left : g->right;
  TreeLinks*& g_other = d < 0 ? g->right : g->left;
  r_other = g_same;
  g_same = r;
  sd = g_other;
  g_other = s;
  s->balance = static_cast<std::int16_t>(g->balance == d ? -d : 0);
  r->balance = static_cast<std::int16_t>(g->balance == -d ? d : 0);
  g->balance = 0;
  return g;
}

void* tree_insert(void** root, void* node, std::int32_t key_length, std::int32_t) {
  auto* n = static_cast<TreeLinks*>(node);
  TreeLinks** slot = reinterpret_cast<TreeLinks**>(root);
  TreeLinks** path_slots[kMaxDepth];
  int directions[kMaxDepth];
  int depth = 0;
  while (*slot != nullptr) {
    const int c = compare_keys(n, *slot, key_length);
    if (c == 0) return *slot;
    if (depth == kMaxDepth) return nullptr;
    path_slots[depth] = slot;
    directions[depth++] = c;
    slot = c < 0 ? &(*slot)->left : &(*slot)->right;
  }
  n->left = n->right = nullptr;
  n->balance = 0;
  *slot = n;
  // Walk back up: the subtree below path_slots[i] grew on side directions[i].
  for (int i = depth - 1; i >= 0; --i) {
    TreeLinks* s = *path_slots[i];
    const int d = directions[i];
    if (s->balance == 0) {
      s->balance = static_cast<std::int16_t>(d);
      continue;  // grew by one: keep going up
    }
    if (s->balance == -d) {
      s->balance = 0;
    } else {
      *path_slots[i] = rotate(s, d);
    }
    break;
  }
  return node;
}

// In-order list: node->left (the first word) links to the next node; the root then points at
// the first node.
void tree_to_list(void** root) {
  TreeLinks* stack[kMaxDepth];
  int top = 0;
  TreeLinks* head = nullptr;
  TreeLinks* tail = nullptr;
  TreeLinks* p = static_cast<TreeLinks*>(*root);
  while (p != nullptr || top > 0) {
    for (; p != nullptr; p = p->left) stack[top++] = p;
    TreeLinks* visit = stack[--top];
    p = visit->right;
    visit->right = nullptr;
    visit->balance = 0;
    if (tail == nullptr) {
      head = visit;
    } else {
      tail->left = visit;
    }
    tail = visit;
  }
  if (tail != nullptr) tail->left = nullptr;
  *root = head;
}

void install_level_tree_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_tree_insert>(rt, &tree_insert);
  host_register_op<op::host_tree_to_list>(rt, &tree_to_list);
}

}  // namespace

QOR_HOST_SERVICES(install_level_tree_services);
