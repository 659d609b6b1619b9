// Open-addressing hash of tree nodes by their key bytes (linear probing, the table kept at
// most half full and doubled from the pool as it fills).
#include "levelize/node_key_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/host_memory.h"
#include "levelize/key_bytes.h"
#include "qor/abi/large_pages.h"

namespace {

constexpr std::int64_t kFirstSlots = 16;
constexpr std::int64_t kLargestTableBytes = std::int64_t{1} << 30;
// A table of this size or more lies on huge pages: its look-ups land anywhere in it, and on
// small pages nearly every one of them would miss the address cache as well.
constexpr std::int64_t kLargePageTableBytes = std::int64_t{4} << 20;

const unsigned char* key_of(const NodeKeyIndex& index, const void* node) {
  return static_cast<const unsigned char*>(node) + index.key_offset;
}

// The hash of a key of at most kSlotKeyBytes bytes, from its short_key_word when the word
// holds the key's bytes in order.
std::uint64_t hash_of_short(std::uint64_t word, const void* key, std::int32_t width) {
  if constexpr (std::endian::native == std::endian::little) return hash_short_key(word, width);
  return hash_key_bytes(key, width);
}

// The hash of a key and what its slot keeps (the key's word, or the hash of a longer key).
struct KeyCheck {
  std::uint64_t hash;
  std::uint64_t check;
};

inline KeyCheck key_check(const void* key, std::int32_t width) {
  if (width > kSlotKeyBytes) {
    const std::uint64_t hash = hash_key_bytes(key, width);
    return {hash, hash};
  }
  const std::uint64_t word = short_key_word(key, width);
  return {hash_of_short(word, key, width), word};
}

// The slot's hash, from what it keeps.
std::uint64_t hash_of(const NodeKeySlot& slot, std::int32_t width) {
  return width <= kSlotKeyBytes ? hash_of_short(slot.check, &slot.check, width) : slot.check;
}

void place(NodeKeySlot* slots, std::int64_t mask, const NodeKeySlot& entry, std::uint64_t hash) {
  std::int64_t h = static_cast<std::int64_t>(hash & static_cast<std::uint64_t>(mask));
  while (slots[h].node != nullptr) h = (h + 1) & mask;
  slots[h] = entry;
}

// Unmaps the index's table when it is a mapping of its own.
void give_back_table(const NodeKeyIndex& index) {
  if (index.mapped && index.slots != nullptr) {
    qor::abi::unmap_large_pages(index.slots, static_cast<std::size_t>(index.mask + 1) * sizeof(NodeKeySlot));
  }
}

// Makes room for one more entry; false past the largest table. A large table is a mapping
// of its own on huge pages, zero-filled by the system and given back as soon as the grown
// table replaces it; a small one comes from the pool.
bool make_room(HostAllocator* pool, NodeKeyIndex& index, std::int32_t width) {
  const std::int64_t slot_count = index.slots == nullptr ? 0 : index.mask + 1;
  if (2 * (index.count + 1) <= slot_count) return true;
  const std::int64_t grown = slot_count == 0 ? kFirstSlots : 2 * slot_count;
  const std::int64_t bytes = grown * static_cast<std::int64_t>(sizeof(NodeKeySlot));
  if (bytes > kLargestTableBytes) return false;
  NodeKeySlot* slots = nullptr;
  bool mapped = false;
  if (bytes >= kLargePageTableBytes) {
    slots = static_cast<NodeKeySlot*>(qor::abi::map_large_pages(static_cast<std::size_t>(bytes)));
    mapped = slots != nullptr;
  }
  if (slots == nullptr) {
    slots = static_cast<NodeKeySlot*>(pool_alloc(pool, static_cast<std::int32_t>(bytes), kAllocTaggedNeverNull));
    if (slots == nullptr) return false;
    std::fill(slots, slots + grown, NodeKeySlot{0, nullptr});
  }
  for (std::int64_t i = 0; i < slot_count; ++i) {
    if (index.slots[i].node != nullptr) place(slots, grown - 1, index.slots[i], hash_of(index.slots[i], width));
  }
  give_back_table(index);
  index.slots = slots;
  index.mask = grown - 1;
  index.mapped = mapped;
  return true;
}

bool add_entry(HostAllocator* pool, NodeKeyIndex& index, const void* key, std::int32_t width, void* node) {
  if (!make_room(pool, index, width)) return false;
  const KeyCheck k = key_check(key, width);
  place(index.slots, index.mask, NodeKeySlot{k.check, node}, k.hash);
  ++index.count;
  return true;
}

}  // namespace

void* find_indexed_node(const NodeKeyIndex& index, const void* key, std::int32_t width) {
  if (index.count == 0) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(key);
  const auto [hash, check] = key_check(bytes, width);
  const std::int64_t mask = index.mask;
  for (std::int64_t h = static_cast<std::int64_t>(hash & static_cast<std::uint64_t>(mask));; h = (h + 1) & mask) {
    const NodeKeySlot& slot = index.slots[h];
    if (slot.node == nullptr) return nullptr;
    if (slot.check != check) continue;
    if (width <= kSlotKeyBytes || key_bytes_equal(key_of(index, slot.node), bytes, width)) return slot.node;
  }
}

void prefetch_indexed_slot(const NodeKeyIndex& index, const void* key, std::int32_t width) {
  if (index.count == 0) return;
  const std::uint64_t hash = key_check(key, width).hash;
  __builtin_prefetch(&index.slots[hash & static_cast<std::uint64_t>(index.mask)]);
}

bool add_indexed_node(HostAllocator* pool, NodeKeyIndex& index, void* node, std::int32_t width) {
  return add_entry(pool, index, key_of(index, node), width, node);
}

bool add_indexed_value(HostAllocator* pool, NodeKeyIndex& index, const void* key, std::int32_t width, void* value) {
  return width <= kSlotKeyBytes && add_entry(pool, index, key, width, value);
}

void release_indexed_nodes(NodeKeyIndex& index) {
  give_back_table(index);
  index.slots = nullptr;
  index.mask = 0;
  index.mapped = false;
  index.count = 0;
}
