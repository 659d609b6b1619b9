// The balanced-tree and associative-array extensions loaded through the kernel: key order
// of byte and double keys, duplicate keys, look-ups, the in-order list and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/abi/level_extensions.h"
#include "qor/host/host.h"

namespace {

struct Node {
  void* link[2];
  double number;      // key at 16 for the double trees
  char text[8];       // key at 24 for the byte trees
};
static_assert(offsetof(Node, number) == 16);
static_assert(offsetof(Node, text) == 24);

class LevelExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    rt = host_create_runtime(HostConfig{}, &error);
    ASSERT_NE(rt, nullptr) << error;
    kernel = host_interface(rt)->kernel;
  }
  void TearDown() override { host_destroy_runtime(rt); }
  HostTreeExtension* load_trees() {
    return reinterpret_cast<HostTreeExtension*>(kernel->load_extension(kernel, u"zqeavl", 6, 0));
  }
  HostTableExtension* load_tables() {
    return reinterpret_cast<HostTableExtension*>(kernel->load_extension(kernel, u"zqeaa", 5, 0));
  }
  HostRuntime* rt = nullptr;
  HostKernel* kernel = nullptr;
};

std::vector<Node> text_nodes(const std::vector<std::string>& texts) {
  std::vector<Node> nodes(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::memset(nodes[i].text, ' ', sizeof nodes[i].text);
    std::memcpy(nodes[i].text, texts[i].data(), std::min<std::size_t>(texts[i].size(), 8));
    nodes[i].number = static_cast<double>(i);
  }
  return nodes;
}

TEST_F(LevelExtensions, ByteTreeKeepsFirstNodePerKeyAndListsInKeyOrder) {
  HostTreeExtension* ext = load_trees();
  ASSERT_NE(ext, nullptr);
  HostAvlTree* tree = ext->create_tree(ext, 24, 8, kTreeKeyBytes);
  ASSERT_NE(tree, nullptr);
  std::vector<Node> nodes = text_nodes({"pear", "apple", "fig", "apple", "b", "pear"});
  const std::vector<std::size_t> holder = {0, 1, 2, 1, 4, 0};  // node owning each key
  for (std::size_t i = 0; i < nodes.size(); ++i)
    EXPECT_EQ(tree->insert(tree, &nodes[i]), &nodes[holder[i]]) << i;
  EXPECT_EQ(tree->count(tree), 4);
  Node probe = text_nodes({"fig"})[0];
  EXPECT_EQ(tree->find(tree, probe.text), &nodes[2]);
  Node absent = text_nodes({"kiwi"})[0];
  EXPECT_EQ(tree->find(tree, absent.text), nullptr);
  std::vector<std::string> order;
  for (auto* n = static_cast<Node*>(tree->to_list(tree)); n != nullptr;
       n = static_cast<Node*>(n->link[0]))
    order.emplace_back(n->text, 8);
  EXPECT_EQ(order, (std::vector<std::string>{"apple   ", "b       ", "fig     ", "pear    "}));
  tree->destroy(tree);
  ext->release(ext);
}

TEST_F(LevelExtensions, DoubleTreeOrdersNumericallyIncludingNegatives) {
  HostTreeExtension* ext = load_trees();
  ASSERT_NE(ext, nullptr);
  HostAvlTree* tree = ext->create_tree(ext, 16, 8, kTreeKeyDouble);
  ASSERT_NE(tree, nullptr);
  const std::vector<double> keys = {10.0, -2.5, 3.0, -100.0, 3.0, 0.0};
  std::vector<Node> nodes(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    nodes[i].number = keys[i];
    tree->insert(tree, &nodes[i]);
  }
  std::vector<double> order;
  for (auto* n = static_cast<Node*>(tree->to_list(tree)); n != nullptr;
       n = static_cast<Node*>(n->link[0]))
    order.push_back(n->number);
  EXPECT_EQ(order, (std::vector<double>{-100.0, -2.5, 0.0, 3.0, 10.0}));
  tree->destroy(tree);
  ext->release(ext);
}

TEST_F(LevelExtensions, TreeCreationRefusesBadKeys) {
  struct Case { const char* name; std::int32_t offset, length, kind; };
  const Case cases[] = {
      {"key inside the link words", 8, 8, kTreeKeyBytes},
      {"empty key", 24, 0, kTreeKeyBytes},
      {"double key not 8 bytes", 16, 4, kTreeKeyDouble},
      {"unknown kind", 16, 8, 7},
  };
  HostTreeExtension* ext = load_trees();
  ASSERT_NE(ext, nullptr);
  for (const Case& c : cases)
    EXPECT_EQ(ext->create_tree(ext, c.offset, c.length, c.kind), nullptr) << c.name;
  HostAvlTree* tree = ext->create_tree(ext, 16, 8, kTreeKeyDouble);
  EXPECT_EQ(tree->to_list(tree), nullptr);  // an empty tree lists nothing
  EXPECT_EQ(tree->insert(tree, nullptr), nullptr);
  tree->destroy(tree);
  ext->release(ext);
}

TEST_F(LevelExtensions, TableMapsFixedLengthTextsToValues) {
  HostTableExtension* ext = load_tables();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->create_table(ext, 0), nullptr);
  HostAssociativeArray* table = ext->create_table(ext, 4);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->put(table, "ab  ", 0), 0);
  EXPECT_EQ(table->put(table, "cd  ", 1), 0);
  EXPECT_EQ(table->put(table, "ab  ", 5), 0);  // replaces
  std::int64_t value = -1;
  EXPECT_EQ(table->get(table, "ab  ", &value), 1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(table->get(table, "ab x", &value), 0);  // bytes beyond the text count
  EXPECT_EQ(table->get(table, "cd  trailing", &value), 1);  // only key-length bytes read
  EXPECT_EQ(value, 1);
  EXPECT_EQ(table->count(table), 2);
  table->destroy(table);
  ext->release(ext);
}

// A table of as many texts as a CLASS variable of 100,000 levels (as the level numbering of
// the threaded combination pass fills it): every text keeps its own value through the table's
// growth, texts that differ only in their last byte stay apart, and an absent text is absent.
TEST_F(LevelExtensions, TableKeepsEveryTextOfALargeVariable) {
  HostTableExtension* ext = load_tables();
  ASSERT_NE(ext, nullptr);
  HostAssociativeArray* table = ext->create_table(ext, 12);
  ASSERT_NE(table, nullptr);
  std::int64_t value = -1;
  EXPECT_EQ(table->get(table, "nothing yet ", &value), 0);
  char key[13];
  constexpr int kLevels = 100000;
  for (int i = 0; i < kLevels; ++i) {
    std::snprintf(key, sizeof key, "%12d", i);  // right-justified, like formatted numbers
    ASSERT_EQ(table->put(table, key, i), 0) << i;
  }
  EXPECT_EQ(table->count(table), kLevels);
  for (int i = 0; i < kLevels; ++i) {
    std::snprintf(key, sizeof key, "%12d", i);
    ASSERT_EQ(table->get(table, key, &value), 1) << i;
    ASSERT_EQ(value, i);
  }
  std::snprintf(key, sizeof key, "%12d", kLevels);
  EXPECT_EQ(table->get(table, key, &value), 0);
  std::snprintf(key, sizeof key, "%-12d", 7);  // the same digits, justified the other way
  EXPECT_EQ(table->get(table, key, &value), 0);
  table->destroy(table);
  ext->release(ext);
}

}  // namespace
