// The stand-in "zqeaa" extension: tables from fixed-length texts to 64-bit values, used
// to map each final formatted level value to its level index.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "qor/abi/level_extensions.h"
#include "qor/host/extensions.h"

namespace {

// Open addressing over a power-of-two slot array (linear probing, at most half full); the
// keys lie end to end in one arena, so a table of many short texts costs no allocation per
// key and a look-up touches one slot and one key.
struct Table {
  HostAssociativeArray head;  // first member: the object the module sees
  std::int32_t key_length;
  std::vector<char> keys;             // entry i's key at i * key_length
  std::vector<std::int64_t> values;   // entry i's value
  std::vector<std::int32_t> slots;    // entry index + 1; 0 empty
};

Table* as_table(HostAssociativeArray* a) { return reinterpret_cast<Table*>(a); }

std::size_t hash_of(const Table* t, const void* key) {
  return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(key), static_cast<std::size_t>(t->key_length)));
}

// The slot holding `key`, or the empty slot where it would go.
std::size_t find_slot(const Table* t, const void* key) {
  const std::size_t mask = t->slots.size() - 1;
  const std::size_t width = static_cast<std::size_t>(t->key_length);
  for (std::size_t s = hash_of(t, key) & mask;; s = (s + 1) & mask) {
    const std::int32_t entry = t->slots[s];
    if (entry == 0) return s;
    if (std::memcmp(t->keys.data() + static_cast<std::size_t>(entry - 1) * width, key, width) == 0) return s;
  }
}

void grow(Table* t) {
  std::vector<std::int32_t> slots(t->slots.empty() ? 16 : t->slots.size() * 2, 0);
  t->slots.swap(slots);
  const std::size_t width = static_cast<std::size_t>(t->key_length);
  for (std::size_t i = 0; i < t->values.size(); ++i) {
    t->slots[find_slot(t, t->keys.data() + i * width)] = static_cast<std::int32_t>(i + 1);
  }
}

void destroy_table(HostAssociativeArray* a) { delete as_table(a); }

std::int32_t put_value(HostAssociativeArray* a, const void* key, std::int64_t value) {
  if (a == nullptr || key == nullptr) return 1;
  try {
    Table* t = as_table(a);
    if ((t->values.size() + 1) * 2 > t->slots.size()) {
      if (t->values.size() >= 0x3fffffff) return 1;
      grow(t);
    }
    const std::size_t s = find_slot(t, key);
    if (t->slots[s] != 0) {
      t->values[static_cast<std::size_t>(t->slots[s] - 1)] = value;
      return 0;
    }
    const char* bytes = static_cast<const char*>(key);
    t->keys.insert(t->keys.end(), bytes, bytes + t->key_length);
    t->values.push_back(value);
    t->slots[s] = static_cast<std::int32_t>(t->values.size());
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

std::int32_t get_value(HostAssociativeArray* a, const void* key, std::int64_t* value) {
  if (a == nullptr || key == nullptr || value == nullptr) return 0;
  const Table* t = as_table(a);
  if (t->slots.empty()) return 0;
  const std::int32_t entry = t->slots[find_slot(t, key)];
  if (entry == 0) return 0;
  *value = t->values[static_cast<std::size_t>(entry - 1)];
  return 1;
}

std::int64_t count_values(HostAssociativeArray* a) {
  return a == nullptr ? 0 : static_cast<std::int64_t>(as_table(a)->values.size());
}

HostAssociativeArray* create_table(HostTableExtension*, std::int32_t key_length) {
  if (key_length < 1) return nullptr;
  Table* t = new (std::nothrow) Table{};
  if (t == nullptr) return nullptr;
  t->key_length = key_length;
  t->head.destroy = destroy_table;
  t->head.put = put_value;
  t->head.get = get_value;
  t->head.count = count_values;
  return &t->head;
}

void release_extension(HostTableExtension* ext) { delete ext; }

HostExtension* create_table_extension(HostRuntime*) {
  auto* ext = new (std::nothrow) HostTableExtension{};
  if (ext == nullptr) return nullptr;
  ext->release = release_extension;
  ext->create_table = create_table;
  return reinterpret_cast<HostExtension*>(ext);
}

}  // namespace

QOR_HOST_EXTENSION(zqeaa, create_table_extension);
