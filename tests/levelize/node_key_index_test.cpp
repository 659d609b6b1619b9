// The hash of tree nodes by key bytes: keys of every width from none to longer than a slot
// holds, entered by node (key inside the node) and by value (key apart), through the growth of
// the table past the size that is mapped on its own; every key entered is found with its node,
// keys never entered are not, and a short key's slot keeps the key's bytes, as a std::map of the
// same keys says.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/host_ops.h"
#include "levelize/key_bytes.h"
#include "levelize/node_key_index.h"
#include "levelize_harness.h"

namespace {

TEST(NodeKeyIndex, EveryKeyEnteredIsFoundWithItsNode) {
  struct Case {
    std::int32_t width;
    std::int64_t keys;
    bool by_value;  // the key given apart from its node (keys of up to eight bytes)
  };
  const Case cases[] = {{1, 200, false}, {2, 3000, true}, {3, 5000, false}, {4, 300000, true}, {5, 2000, false},
                        {6, 60000, false}, {7, 2000, true}, {8, 300000, false}, {8, 1000, true},
                        {9, 3000, false}, {12, 40000, false}, {16, 2000, false}};
  levelize_test::LevelizeHarness h;  // a live host for the pool
  constexpr std::int32_t kOffset = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "-byte keys, " << c.keys << (c.by_value ? " by value" : ""));
    HostAllocator* pool = host_create_pool(0, 1024, 0x1006, 0);
    NodeKeyIndex index{kOffset};
    // Keys from a fixed sequence: distinct, every byte used, zero bytes included.
    std::uint64_t state = 0x2545f4914f6cdd1du + static_cast<std::uint64_t>(c.width);
    auto next_key = [&] {
      std::string key(static_cast<std::size_t>(c.width), '\0');
      for (char& b : key) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        b = static_cast<char>(state >> 56);
      }
      return key;
    };
    std::map<std::string, void*> reference;
    std::vector<std::vector<char>> nodes;
    nodes.reserve(static_cast<std::size_t>(c.keys));
    std::vector<std::string> absent;
    while (static_cast<std::int64_t>(reference.size()) < c.keys) {
      const std::string key = next_key();
      if (reference.count(key) != 0) continue;
      if (absent.size() < 1000 && reference.size() % 3 == 0) {
        absent.push_back(key);  // kept out of the index
        reference[key] = nullptr;
        continue;
      }
      std::vector<char>& node = nodes.emplace_back(static_cast<std::size_t>(kOffset + c.width));
      std::memcpy(node.data() + kOffset, key.data(), key.size());
      const bool added = c.by_value ? add_indexed_value(pool, index, key.data(), c.width, node.data())
                                    : add_indexed_node(pool, index, node.data(), c.width);
      ASSERT_TRUE(added);
      reference[key] = node.data();
    }
    std::int64_t wrong = 0;
    for (const auto& [key, node] : reference) wrong += find_indexed_node(index, key.data(), c.width) != node;
    EXPECT_EQ(wrong, 0);
    std::int64_t held = 0;
    std::int64_t wrong_check = 0;
    for_each_indexed_node(index, [&](std::uint64_t check, void* node) {
      ++held;
      if (c.width > kSlotKeyBytes) return;
      std::uint64_t bytes = 0;
      std::memcpy(&bytes, static_cast<const char*>(node) + kOffset, static_cast<std::size_t>(c.width));
      wrong_check += check != bytes;
    });
    EXPECT_EQ(held, c.keys - static_cast<std::int64_t>(absent.size()));
    EXPECT_EQ(wrong_check, 0);
    release_indexed_nodes(index);
    host_destroy_pool(pool);
  }
}

// A short key's word is its bytes copied into a zeroed word, and its hash that of the bytes.
TEST(NodeKeyIndex, ShortKeyWordHashesAsItsBytes) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the word is the bytes' on little-endian machines";
  const unsigned char bytes[8] = {0x00, 0xff, 0x41, 0x20, 0x80, 0x01, 0x7f, 0x10};
  for (std::int32_t width = 0; width <= 8; ++width) {
    std::uint64_t copied = 0;
    std::memcpy(&copied, bytes, static_cast<std::size_t>(width));
    const std::uint64_t word = short_key_word(bytes, width);
    EXPECT_EQ(word, copied) << width;
    EXPECT_EQ(hash_short_key(word, width), hash_key_bytes(bytes, width)) << width;
  }
}

}  // namespace
