// The extension registry and kernel +0x48 (host_load_extension): built-in stand-ins are
// found by name; a fallback registration gives way to a real one of the same name. The
// trivial "zqesm" fallback only creates and releases contexts.
#include <map>
#include <mutex>
#include <string>

#include "qor/host/extensions.h"
#include "runtime_internal.h"

namespace {

struct ExtensionEntry {
  HostExtensionFactory factory = nullptr;
  bool fallback = true;
};

std::mutex g_mutex;

std::map<std::string, ExtensionEntry>& registry() {
  static std::map<std::string, ExtensionEntry> entries;
  return entries;
}

void register_extension(const char* name, HostExtensionFactory factory, bool fallback) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ExtensionEntry& e = registry()[name];
  if (fallback && e.factory != nullptr && !e.fallback) return;
  e.factory = factory;
  e.fallback = fallback;
}

std::string narrow_name(const char16_t* name, std::int64_t length) {
  std::string s;
  for (std::int64_t i = 0; name != nullptr && i < length && i < 64; ++i) {
    char16_t c = name[i];
    if (c == 0) break;
    s.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return s;
}

}  // namespace

void host_register_builtin_extension(const char* name, HostExtensionFactory factory) {
  register_extension(name, factory, false);
}

void host_register_fallback_extension(const char* name, HostExtensionFactory factory) {
  register_extension(name, factory, true);
}

HostExtension* load_extension(HostKernel*, const char16_t* name, std::int64_t length, std::int64_t) {
  HostRuntime& rt = host_runtime();
  std::string key = narrow_name(name, length);
  HostExtensionFactory factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = registry().find(key);
    if (it != registry().end()) factory = it->second.factory;
  }
  HostExtension* extension = factory != nullptr ? factory(&rt) : nullptr;
  if (extension == nullptr) issue_host_message(rt, 1, 11, key.c_str());
  return extension;
}
