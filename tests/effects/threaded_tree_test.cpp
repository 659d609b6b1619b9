// The threaded AVL tree: the first insertions of its description, equal keys, byte keys in
// unsigned order, and long random sequences of insertions and removals after which the walk
// gives the keys in order, every balance is the difference of the subtree heights and every
// empty link threads to the in-order neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "parse/threaded_tree.h"

namespace {

// The header has to stay the first member: key_of and the removal test cast a ThreadedNode pointer
// straight back to IntNode, which holds only at offset 0. The tree itself is told where the key
// lies by a byte offset.
struct IntNode {
  ThreadedNode header;
  std::int32_t key;
};
constexpr std::int32_t kIntKey = static_cast<std::int32_t>(offsetof(IntNode, key));

// The tests use three bytes of text as the key and pass that length to the tree, so no terminator
// is needed.
struct TextNode {
  ThreadedNode header;
  char text[4];
};
constexpr std::int32_t kTextKey = static_cast<std::int32_t>(offsetof(TextNode, text));

// A link above 1 with its low bit clear is a child; a set low bit marks a thread, and exactly 1 is
// a thread with no neighbour. This relies on node addresses being even.
bool is_child(std::uintptr_t link) { return link > 1 && (link & 1) == 0; }
// Clearing the low bit makes this work for children and threads alike.
ThreadedNode* target(std::uintptr_t link) { return reinterpret_cast<ThreadedNode*>(link & ~std::uintptr_t{1}); }
std::int32_t key_of(const ThreadedNode* n) { return reinterpret_cast<const IntNode*>(n)->key; }

// Height of the subtree; checks balances and order on the way (ADD_FAILURE on a fault).
int checked_height(const ThreadedNode* n) {
  // The recursion follows child links only; following a thread would lead back up to an ancestor
  // and never end.
  if (n == nullptr) return 0;
  const int left = is_child(n->left) ? checked_height(target(n->left)) : 0;
  const int right = is_child(n->right) ? checked_height(target(n->right)) : 0;
  // Balance is right height minus left height: a left subtree of height 1 beside a right one of
  // height 2 must carry 1.
  if (n->balance != right - left) ADD_FAILURE() << "balance " << n->balance << " at key " << key_of(n);
  if (is_child(n->left) && key_of(target(n->left)) >= key_of(n)) ADD_FAILURE() << "left order at " << key_of(n);
  if (is_child(n->right) && key_of(target(n->right)) <= key_of(n)) ADD_FAILURE() << "right order at " << key_of(n);
  return 1 + std::max(left, right);
}

// The walk in order, and every thread pointing at the walk's neighbour.
std::vector<std::int32_t> walk_and_check_threads(ThreadedNode* root) {
  std::vector<ThreadedNode*> order;
  for (ThreadedNode* n = first_threaded_node(root); n != nullptr; n = next_threaded_node(n)) order.push_back(n);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ThreadedNode* n = order[i];
    if (!is_child(n->left)) {
      // With keys 1, 2, 3 and root 2, node 1 must have left equal to 1 (no predecessor) and a
      // right thread to node 2.
      EXPECT_EQ(n->left == 1 ? nullptr : target(n->left), i > 0 ? order[i - 1] : nullptr) << key_of(n);
    }
    if (!is_child(n->right)) {
      EXPECT_EQ(n->right == 1 ? nullptr : target(n->right), i + 1 < order.size() ? order[i + 1] : nullptr) << key_of(n);
    }
  }
  std::vector<std::int32_t> keys;
  for (const ThreadedNode* n : order) keys.push_back(key_of(n));
  return keys;
}

TEST(ThreadedTree, FirstInsertionsAndEqualKeys) {
  // Sized once, because the tree keeps pointers into this vector and a reallocation would leave
  // them dangling.
  std::vector<IntNode> nodes(4);
  ThreadedNode* root = nullptr;
  EXPECT_EQ(first_threaded_node(root), nullptr);
  for (int i = 0; i < 3; ++i) {
    nodes[static_cast<std::size_t>(i)].key = i + 1;
    EXPECT_EQ(insert_threaded_node_int(&root, &nodes[static_cast<std::size_t>(i)].header, kIntKey),
              &nodes[static_cast<std::size_t>(i)].header);
  }
  // 1, 2, 3 in that order: root 2 with children 1 and 3, all balanced.
  EXPECT_EQ(key_of(root), 2);
  EXPECT_EQ(root->balance, 0);
  EXPECT_EQ(key_of(target(root->left)), 1);
  EXPECT_EQ(key_of(target(root->right)), 3);
  EXPECT_EQ(first_threaded_node(root)->left, 1u);
  EXPECT_EQ(next_threaded_node(&nodes[2].header), nullptr);
  nodes[3].key = 2;
  // An equal key is not linked in: the insertion returns the node already holding 2, and nodes[3]
  // stays outside the tree.
  EXPECT_EQ(insert_threaded_node_int(&root, &nodes[3].header, kIntKey), &nodes[1].header);
  EXPECT_EQ(walk_and_check_threads(root), (std::vector<std::int32_t>{1, 2, 3}));
  const std::int32_t absent = 7, two = 2;
  EXPECT_EQ(find_threaded_node_int(root, &absent, kIntKey), nullptr);
  EXPECT_EQ(find_threaded_node_int(root, &two, kIntKey), &nodes[1].header);
  EXPECT_EQ(delete_threaded_node_int(&root, &absent, kIntKey), nullptr);
  // Removing 2 first takes out a root with two children; 1 and 3 then shrink the tree to empty.
  for (std::int32_t k : {2, 1, 3}) {
    ThreadedNode* removed = delete_threaded_node_int(&root, &k, kIntKey);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(key_of(removed), k);
    EXPECT_EQ(removed->left, 0u);
  }
  EXPECT_EQ(root, nullptr);
}

TEST(ThreadedTree, ByteKeysOrderAsUnsignedBytes) {
  std::vector<TextNode> nodes(4);
  // As an unsigned byte \xe9 is 233 and sorts last; as a signed char it would be -23 and come
  // first. Blanks count as key bytes, so "a  " precedes "ab ".
  const char* texts[] = {"b  ", "\xe9t ", "a  ", "ab "};
  ThreadedNode* root = nullptr;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(nodes[static_cast<std::size_t>(i)].text, texts[i], 3);
    insert_threaded_node_bytes(&root, &nodes[static_cast<std::size_t>(i)].header, kTextKey, 3);
  }
  std::vector<std::string> walked;
  for (ThreadedNode* n = first_threaded_node(root); n != nullptr; n = next_threaded_node(n)) {
    walked.emplace_back(reinterpret_cast<TextNode*>(n)->text, 3);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a  ", "ab ", "b  ", "\xe9t "}));
  EXPECT_EQ(find_threaded_node_bytes(root, "ab ", kTextKey, 3), &nodes[3].header);
  EXPECT_EQ(find_threaded_node_bytes(root, "ac ", kTextKey, 3), nullptr);
}

TEST(ThreadedTree, RandomInsertionsAndRemovalsKeepEveryInvariant) {
  // The fixed seed repeats the same sequence on every run, so a reported step can be reproduced.
  std::mt19937 rng(121);
  // Keys range from -1000 to 999, so at most 2000 nodes are linked at once and free_nodes cannot
  // run empty.
  std::vector<IntNode> pool(4000);
  std::vector<IntNode*> free_nodes;
  for (IntNode& n : pool) free_nodes.push_back(&n);
  ThreadedNode* root = nullptr;
  std::set<std::int32_t> expected;
  for (int step = 0; step < 20000; ++step) {
    const std::int32_t key = static_cast<std::int32_t>(rng() % 2000) - 1000;
    if (rng() % 3 != 0) {
      IntNode* n = free_nodes.back();
      n->key = key;
      ThreadedNode* placed = insert_threaded_node_int(&root, &n->header, kIntKey);
      // On a duplicate key the node stays on the free list, and its key is overwritten at the next
      // insertion.
      if (placed == &n->header) free_nodes.pop_back();
      EXPECT_EQ(key_of(placed), key);
      expected.insert(key);
    } else {
      ThreadedNode* removed = delete_threaded_node_int(&root, &key, kIntKey);
      // The erase inside the expectation also keeps the set in step with the tree, so it must run
      // on every removal attempt.
      EXPECT_EQ(removed != nullptr, expected.erase(key) == 1);
      if (removed != nullptr) free_nodes.push_back(reinterpret_cast<IntNode*>(removed));
    }
    // Checking the whole tree costs time in proportion to its size, so it is done at multiples of
    // 997 and after the last step.
    if (step % 997 == 0 || step == 19999) {
      checked_height(root);
      EXPECT_EQ(walk_and_check_threads(root), std::vector<std::int32_t>(expected.begin(), expected.end())) << step;
    }
  }
}

}  // namespace
