// Open-addressing hash of tree nodes by their key bytes (linear probing, the table kept at
// most half full and doubled from the pool as it fills).
#include "levelize/node_key_index.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int64_t kFirstSlots = 1024;
constexpr std::int64_t kLargestTableBytes = std::int64_t{1} << 30;
constexpr std::int32_t kNeverFail = 0x1006 | 0x2000;

std::uint64_t hash_key(const unsigned char* key, std::int32_t width) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(width);
  std::int32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key + i, sizeof word);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  for (; i < width; ++i) h = (h ^ key[i]) * 0x100000001b3ull;
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}

const unsigned char* key_of(const NodeKeyIndex& index, const void* node) {
  return static_cast<const unsigned char*>(node) + index.key_offset;
}

void place(const NodeKeyIndex& index, void** slots, std::int64_t mask, void* node, std::int32_t width) {
  std::int64_t h = static_cast<std::int64_t>(hash_key(key_of(index, node), width) & static_cast<std::uint64_t>(mask));
  while (slots[h] != nullptr) h = (h + 1) & mask;
  slots[h] = node;
}

}  // namespace

void* find_indexed_node(const NodeKeyIndex& index, const void* key, std::int32_t width) {
  if (index.count == 0) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(key);
  const std::int64_t mask = index.mask;
  for (std::int64_t h = static_cast<std::int64_t>(hash_key(bytes, width) & static_cast<std::uint64_t>(mask));;
       h = (h + 1) & mask) {
    void* node = index.slots[h];
    if (node == nullptr) return nullptr;
    if (std::memcmp(key_of(index, node), bytes, static_cast<std::size_t>(width)) == 0) return node;
  }
}

void add_indexed_node(HostAllocator* pool, NodeKeyIndex& index, void* node, std::int32_t width) {
  const std::int64_t slot_count = index.slots == nullptr ? 0 : index.mask + 1;
  if (2 * (index.count + 1) > slot_count) {
    const std::int64_t grown = slot_count == 0 ? kFirstSlots : 2 * slot_count;
    const std::int64_t bytes = grown * static_cast<std::int64_t>(sizeof(void*));
    if (bytes > kLargestTableBytes) return;
    auto* slots = static_cast<void**>(pool_alloc(pool, static_cast<std::int32_t>(bytes), kNeverFail));
    if (slots == nullptr) return;
    std::fill(slots, slots + grown, nullptr);
    for (std::int64_t i = 0; i < slot_count; ++i) {
      if (index.slots[i] != nullptr) place(index, slots, grown - 1, index.slots[i], width);
    }
    index.slots = slots;
    index.mask = grown - 1;
  }
  place(index, index.slots, index.mask, node, width);
  ++index.count;
}
