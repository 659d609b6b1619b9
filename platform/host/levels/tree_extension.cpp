// The stand-in "zqeavl" extension: ordered trees over caller-owned nodes, keyed by bytes
// or by one double at a fixed node offset. The stand-in keeps its ordering in a side set
// and never touches the node's link words except when it links the in-order list.
#include <cstring>
#include <new>
#include <set>

#include "qor/abi/level_extensions.h"
#include "qor/host/extensions.h"

namespace {

struct NodeOrder {
  std::int32_t offset;
  std::int32_t length;
  std::int32_t kind;
  bool operator()(const void* a, const void* b) const {
    const auto* ka = static_cast<const unsigned char*>(a) + offset;
    const auto* kb = static_cast<const unsigned char*>(b) + offset;
    if (kind == kTreeKeyDouble) {
      double x, y;
      std::memcpy(&x, ka, sizeof x);
      std::memcpy(&y, kb, sizeof y);
      return x < y;
    }
    return std::memcmp(ka, kb, static_cast<std::size_t>(length)) < 0;
  }
};

struct Tree {
  HostAvlTree head;  // first member: the object the module sees
  std::set<const void*, NodeOrder> nodes;
  std::int32_t key_offset;
  explicit Tree(NodeOrder order) : head{}, nodes(order), key_offset(order.offset) {}
};

Tree* as_tree(HostAvlTree* t) { return reinterpret_cast<Tree*>(t); }

void destroy_tree(HostAvlTree* t) { delete as_tree(t); }

void* insert_node(HostAvlTree* t, void* node) {
  if (t == nullptr || node == nullptr) return nullptr;
  try {
    auto [it, inserted] = as_tree(t)->nodes.insert(node);
    return const_cast<void*>(*it);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Looks a key up through a probe positioned so that its key lands on `key`.
void* find_node(HostAvlTree* t, const void* key) {
  if (t == nullptr || key == nullptr) return nullptr;
  Tree* tree = as_tree(t);
  const void* probe = static_cast<const unsigned char*>(key) - tree->key_offset;
  auto it = tree->nodes.find(probe);
  return it == tree->nodes.end() ? nullptr : const_cast<void*>(*it);
}

void* link_in_order(HostAvlTree* t) {
  if (t == nullptr) return nullptr;
  void* first = nullptr;
  void** previous_link = &first;
  for (const void* n : as_tree(t)->nodes) {
    void* node = const_cast<void*>(n);
    *previous_link = node;
    previous_link = static_cast<void**>(node);
  }
  *previous_link = nullptr;
  return first;
}

std::int64_t count_nodes(HostAvlTree* t) {
  return t == nullptr ? 0 : static_cast<std::int64_t>(as_tree(t)->nodes.size());
}

HostAvlTree* create_tree(HostTreeExtension*, std::int32_t key_offset, std::int32_t key_length,
                         std::int32_t key_kind) {
  if (key_offset < 16 || key_length < 1) return nullptr;
  if (key_kind != kTreeKeyBytes && key_kind != kTreeKeyDouble) return nullptr;
  if (key_kind == kTreeKeyDouble && key_length != 8) return nullptr;
  Tree* tree = new (std::nothrow) Tree(NodeOrder{key_offset, key_length, key_kind});
  if (tree == nullptr) return nullptr;
  tree->head.destroy = destroy_tree;
  tree->head.insert = insert_node;
  tree->head.find = find_node;
  tree->head.to_list = link_in_order;
  tree->head.count = count_nodes;
  return &tree->head;
}

void release_extension(HostTreeExtension* ext) { delete ext; }

HostExtension* create_tree_extension(HostRuntime*) {
  auto* ext = new (std::nothrow) HostTreeExtension{};
  if (ext == nullptr) return nullptr;
  ext->release = release_extension;
  ext->create_tree = create_tree;
  return reinterpret_cast<HostExtension*>(ext);
}

}  // namespace

QOR_HOST_EXTENSION(zqeavl, create_tree_extension);
