// The stand-in "zqeaa" extension: tables from fixed-length texts to 64-bit values, used
// to map each final formatted level value to its level index.
#include <new>
#include <string>
#include <unordered_map>

#include "qor/abi/level_extensions.h"
#include "qor/host/extensions.h"

namespace {

struct Table {
  HostAssociativeArray head;  // first member: the object the module sees
  std::int32_t key_length;
  std::unordered_map<std::string, std::int64_t> values;
};

Table* as_table(HostAssociativeArray* a) { return reinterpret_cast<Table*>(a); }

std::string key_text(const Table* t, const void* key) {
  return std::string(static_cast<const char*>(key), static_cast<std::size_t>(t->key_length));
}

void destroy_table(HostAssociativeArray* a) { delete as_table(a); }

std::int32_t put_value(HostAssociativeArray* a, const void* key, std::int64_t value) {
  if (a == nullptr || key == nullptr) return 1;
  try {
    Table* t = as_table(a);
    t->values[key_text(t, key)] = value;
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

std::int32_t get_value(HostAssociativeArray* a, const void* key, std::int64_t* value) {
  if (a == nullptr || key == nullptr || value == nullptr) return 0;
  try {
    Table* t = as_table(a);
    auto it = t->values.find(key_text(t, key));
    if (it == t->values.end()) return 0;
    *value = it->second;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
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
