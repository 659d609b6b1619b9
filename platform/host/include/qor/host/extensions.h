// Host extensions (kernel +0x48) and loadable libraries. Built-in stand-ins register a
// factory by name; host_load_extension finds them. A fallback registration (the trivial
// "zqesm") gives way to a real one of the same name, whatever the registration order.
#pragma once

#include <string>

#include "qor/abi/host_interface.h"

struct HostRuntime;

// Creates a new extension object; its release slot (+0x10) frees it.
using HostExtensionFactory = HostExtension* (*)(HostRuntime* runtime);

void host_register_builtin_extension(const char* name, HostExtensionFactory factory);
void host_register_fallback_extension(const char* name, HostExtensionFactory factory);

// At namespace scope: QOR_HOST_EXTENSION(zqesm, create_matrix_extension)
#define QOR_HOST_EXTENSION(name, factory)                                  \
  static const bool qor_host_extension_##name = [] {                       \
    host_register_builtin_extension(#name, factory);                       \
    return true;                                                           \
  }()

// The library file a name maps to in the runner's lib/ folder (lib<name>.so), or "" when
// the name is not a plain library name.
std::string host_library_path(HostRuntime* runtime, const std::string& name);

// The symbol host_library_entry looks up in a loaded library.
inline constexpr const char* kLibraryEntrySymbol = "bridge_entry";
