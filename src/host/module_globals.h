// What the host hands the module at load: the interface record, the module handle, the
// kernel record and the capability word. Set once by mcn_main and valid for the life of
// the load; every host stub and allocation reads them from here.
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"

struct ModuleGlobals {
  HostInterface* interface = nullptr;  // the host's interface record
  void* module_handle = nullptr;       // passed back with every host_make_closure
  HostKernel* kernel = nullptr;        // the interface record's kernel record
  std::uint32_t capabilities = 0;      // the host's capability word (bit 0x20 wide vectors)
};

// The module's globals (read-only outside install_module_globals).
const ModuleGlobals& module_globals();

inline HostInterface* module_interface() { return module_globals().interface; }
inline HostKernel* module_kernel() { return module_globals().kernel; }
inline void* module_handle() { return module_globals().module_handle; }

// Stores the interface record and the module handle, copies the capability word and caches
// the kernel record. Called by mcn_main; tests call it to attach the module to a host.
void install_module_globals(HostInterface* interface, void* module_handle);
