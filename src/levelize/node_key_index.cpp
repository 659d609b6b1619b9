// Open-addressing hash of tree nodes by their key bytes (linear probing, the table kept at
// most half full and doubled from the pool as it fills).
#include "levelize/node_key_index.h"

#include <algorithm>

#include "host/host_memory.h"
#include "levelize/key_bytes.h"

namespace {

constexpr std::int64_t kFirstSlots = 1024;
constexpr std::int64_t kLargestTableBytes = std::int64_t{1} << 30;

const unsigned char* key_of(const NodeKeyIndex& index, const void* node) {
  return static_cast<const unsigned char*>(node) + index.key_offset;
}

void place(const NodeKeyIndex& index, void** slots, std::int64_t mask, void* node, std::int32_t width) {
  std::int64_t h = static_cast<std::int64_t>(hash_key_bytes(key_of(index, node), width) & static_cast<std::uint64_t>(mask));
  while (slots[h] != nullptr) h = (h + 1) & mask;
  slots[h] = node;
}

}  // namespace

void* find_indexed_node(const NodeKeyIndex& index, const void* key, std::int32_t width) {
  if (index.count == 0) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(key);
  const std::int64_t mask = index.mask;
  for (std::int64_t h = static_cast<std::int64_t>(hash_key_bytes(bytes, width) & static_cast<std::uint64_t>(mask));;
       h = (h + 1) & mask) {
    void* node = index.slots[h];
    if (node == nullptr) return nullptr;
    if (key_bytes_equal(key_of(index, node), bytes, width)) return node;
  }
}

void add_indexed_node(HostAllocator* pool, NodeKeyIndex& index, void* node, std::int32_t width) {
  const std::int64_t slot_count = index.slots == nullptr ? 0 : index.mask + 1;
  if (2 * (index.count + 1) > slot_count) {
    const std::int64_t grown = slot_count == 0 ? kFirstSlots : 2 * slot_count;
    const std::int64_t bytes = grown * static_cast<std::int64_t>(sizeof(void*));
    if (bytes > kLargestTableBytes) return;
    auto* slots = static_cast<void**>(pool_alloc(pool, static_cast<std::int32_t>(bytes), kAllocTaggedZeroedNeverNull));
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
