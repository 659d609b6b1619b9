// The ordered tree: insert-or-find hands back the equal node, ascending inserts stay balanced,
// walks visit keys in order and restore the root, and the host's level tree lists its nodes
// in key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "host/host_ops.h"
#include "levelize/ordered_tree.h"
#include "levelize_harness.h"

namespace {

// Exercises two trees whose nodes belong to the caller: the ordered tree with its comparison
// callbacks, and the host's level tree. Inserting returns either the node passed in or the equal
// node already present, which is how the tests detect duplicates. A walk keeps its state through
// the root, so it must reach null or be ended before the root's fields are read. Tests that insert
// or walk create a harness first, to have a live host.
struct IntNode {
  OrderedTreeNode links;
  std::int32_t key[2];
};
constexpr std::int32_t kKeyOffset = offsetof(IntNode, key);

int depth(const OrderedTreeNode* n) { return n == nullptr ? 0 : 1 + std::max(depth(n->left), depth(n->right)); }

// Recomputes depths instead of trusting the stored field, so a stale balance fails as surely as a
// lopsided tree. balance is right depth minus left depth: a node with only a right leaf must hold
// 1.
bool balanced(const OrderedTreeNode* n) {
  if (n == nullptr) return true;
  const int d = depth(n->right) - depth(n->left);
  return d == n->balance && d >= -1 && d <= 1 && balanced(n->left) && balanced(n->right);
}

// The same root is passed on every call. Running to null also closes the walk, and the cast works
// because links is the first member of IntNode.
std::vector<std::int32_t> walk(OrderedTreeNode* root) {
  std::vector<std::int32_t> keys;
  for (OrderedTreeNode* n = next_tree_node(root); n != nullptr; n = next_tree_node(root))
    keys.push_back(reinterpret_cast<IntNode*>(n)->key[0]);
  return keys;
}

TEST(OrderedTree, InsertOrders) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> keys;
  };
  std::vector<std::int32_t> ascending(1000);
  for (int i = 0; i < 1000; ++i) ascending[static_cast<std::size_t>(i)] = i;
  std::vector<std::int32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<std::int32_t> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::int32_t> zigzag;
  // Alternates from both ends, 0, 999, 1, 998 and so on, and still covers 0 to 999 once each. All
  // four orders can therefore be compared with the ascending list.
  for (int i = 0; i < 500; ++i) {
    zigzag.push_back(i);
    zigzag.push_back(999 - i);
  }
  const Case cases[] = {{"ascending", ascending}, {"descending", descending}, {"shuffled", shuffled}, {"zigzag", zigzag}};
  levelize_test::LevelizeHarness host;  // the walk state comes from the host's main allocator
  for (const Case& c : cases) {
    // Sized once up front, because the tree links straight into these elements and a reallocation
    // would break it.
    std::vector<IntNode> nodes(c.keys.size());
    OrderedTreeNode* root = nullptr;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      nodes[i].key[0] = c.keys[i];
      nodes[i].key[1] = 0;
      // The 8 is the key length in bytes, both integers of key. Keys are distinct here, so each
      // insert must return its own node.
      ASSERT_EQ(insert_tree_node(&root, &nodes[i].links, 8, kKeyOffset, &compare_int_keys), &nodes[i].links) << c.what;
    }
    EXPECT_TRUE(balanced(root)) << c.what;
    EXPECT_LE(depth(root), 15) << c.what;  // 1.44 log2(1000) is about 14.4
    EXPECT_EQ(walk(root), ascending) << c.what;
    EXPECT_TRUE(balanced(root)) << c.what << ": the walk restores the root";
  }
}

TEST(OrderedTree, EqualKeyReturnsTheNodeInTheTree) {
  levelize_test::LevelizeHarness host;
  // a and b share the first integer and differ in the second, so both must enter the tree. The
  // third node repeats a's whole key and must yield a.
  IntNode a{{}, {5, -1}};
  IntNode b{{}, {5, 2}};
  IntNode again{{}, {5, -1}};
  again.links.left = reinterpret_cast<OrderedTreeNode*>(0x1);  // must stay untouched
  OrderedTreeNode* root = nullptr;
  insert_tree_node(&root, &a.links, 8, kKeyOffset, &compare_int_keys);
  insert_tree_node(&root, &b.links, 8, kKeyOffset, &compare_int_keys);
  EXPECT_EQ(insert_tree_node(&root, &again.links, 8, kKeyOffset, &compare_int_keys), &a.links);
  EXPECT_EQ(again.links.left, reinterpret_cast<OrderedTreeNode*>(0x1));
  EXPECT_EQ(find_tree_node(&root, &again, 8, kKeyOffset, &compare_int_keys), &a.links);
  IntNode absent{{}, {6, 0}};
  EXPECT_EQ(find_tree_node(&root, &absent, 8, kKeyOffset, &compare_int_keys), nullptr);
}

TEST(OrderedTree, WalkEdges) {
  levelize_test::LevelizeHarness host;
  EXPECT_EQ(next_tree_node(nullptr), nullptr);
  IntNode only{{}, {1, 0}};
  OrderedTreeNode* root = nullptr;
  insert_tree_node(&root, &only.links, 8, kKeyOffset, &compare_int_keys);
  EXPECT_EQ(next_tree_node(root), root);
  EXPECT_EQ(next_tree_node(root), nullptr);
  EXPECT_EQ(root->balance, 0);
  EXPECT_EQ(root->left, nullptr);
  end_tree_walk(root);  // no walk open: nothing happens
  EXPECT_EQ(root->left, nullptr);

  std::vector<IntNode> nodes(10);
  root = nullptr;
  for (int i = 0; i < 10; ++i) {
    nodes[static_cast<std::size_t>(i)].key[0] = i;
    insert_tree_node(&root, &nodes[static_cast<std::size_t>(i)].links, 8, kKeyOffset, &compare_int_keys);
  }
  // Copied before the walk starts, since an open walk alters the root.
  const OrderedTreeNode saved = *root;
  next_tree_node(root);
  next_tree_node(root);
  end_tree_walk(root);  // ends the walk early and restores the root
  EXPECT_EQ(root->left, saved.left);
  EXPECT_EQ(root->balance, saved.balance);
  // A new walk must start over: had it resumed after the two earlier steps, it would return 8
  // keys, not 10.
  EXPECT_EQ(walk(root).size(), 10u);
}

TEST(OrderedTree, NameKeysIgnoreTrailingBlanks) {
  struct NameNode {
    OrderedTreeNode links;
    char text[8];
  };
  NameNode a{{}, "AB"};
  NameNode b{{}, "AB  "};
  NameNode c{{}, "AB2"};
  const auto offset = static_cast<std::int32_t>(offsetof(NameNode, text));
  // The length argument is 0, yet "AB2" still compares greater, so the comparison finds the end of
  // the text itself.
  EXPECT_EQ(compare_name_keys(&a, &b, 0, offset), 0);
  EXPECT_LT(compare_name_keys(&a, &c, 0, offset), 0);
  EXPECT_GT(compare_name_keys(&c, &b, 0, offset), 0);
}

TEST(HostLevelTree, InsertFindsEqualKeysAndListsInOrder) {
  levelize_test::LevelizeHarness host;
  struct Node {
    void* links[3];
    unsigned char pad[32];
    char key[4];
  };
  // host_tree_insert is given no key offset, so the key must sit where the host expects it: three
  // 8-byte links plus 32 bytes is 56.
  static_assert(offsetof(Node, key) == 56);
  const char* texts[] = {"dd", "bb", "aa", "cc", "bb", "ee", "aa"};
  std::vector<Node> nodes(7);
  void* root = nullptr;
  int inserted = 0;
  for (int i = 0; i < 7; ++i) {
    std::memset(&nodes[static_cast<std::size_t>(i)], 0, sizeof(Node));
    std::memcpy(nodes[static_cast<std::size_t>(i)].key, texts[i], 2);
    // Seven inserts with "bb" and "aa" repeated leave five nodes; a repeat returns the earlier
    // node and is not counted.
    if (host_tree_insert(&root, &nodes[static_cast<std::size_t>(i)], 2, 0) == &nodes[static_cast<std::size_t>(i)]) ++inserted;
  }
  EXPECT_EQ(inserted, 5);
  // From here root is the head of a list chained through links[0], no longer a tree.
  host_tree_to_list(&root);
  std::string listed;
  for (auto* n = static_cast<Node*>(root); n != nullptr; n = static_cast<Node*>(n->links[0])) listed += std::string(n->key, 2) + " ";
  EXPECT_EQ(listed, "aa bb cc dd ee ");
}

}  // namespace
