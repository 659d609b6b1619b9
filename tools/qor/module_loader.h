// Loading the procedure module by an explicit path (never through the library search path)
// and checking its image information record before anything of it is used.
#pragma once

#include <string>

#include "qor/abi/host_interface.h"
#include "qor/abi/image_records.h"

struct LoadedModule {
  void* library = nullptr;
  ImageInformation* image = nullptr;
  const ModuleDescriptor* descriptor = nullptr;
  ModuleVersionEntry version = nullptr;
};

// The runner's own folder (from /proc/self/exe), without a trailing slash.
std::string runner_folder();

// Opens the module at `path`, calls its mcn_main with the host's interface record and checks
// the image information text, the marker and the descriptor. On failure returns false with a
// sentence on `error`.
bool load_module(const std::string& path, HostInterface* interface, LoadedModule* module, std::string* error);

void unload_module(LoadedModule* module);
