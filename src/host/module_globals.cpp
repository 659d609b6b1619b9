// Module-global storage of what the host hands over at load (see module_globals.h).
#include "host/module_globals.h"

namespace {
// One static record that install_module_globals fills and the header's inline accessors read;
// until then the interface and kernel pointers are null.
ModuleGlobals g_globals;
}

const ModuleGlobals& module_globals() { return g_globals; }

void install_module_globals(HostInterface* interface, void* module_handle) {
  g_globals.interface = interface;
  g_globals.module_handle = module_handle;
  // Cleared first, so a repeated install without CPU features keeps no earlier word.
  g_globals.capabilities = 0;
  if (interface != nullptr && interface->cpu_features != nullptr &&
      interface->cpu_features->capability_word != nullptr) {
    g_globals.capabilities = *interface->cpu_features->capability_word;
  }
  g_globals.kernel = interface != nullptr ? interface->kernel : nullptr;
}
