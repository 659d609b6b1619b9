// Module loading (see module_loader.h).
#include "module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

// Locates the runner's folder from its own executable, and opens and closes the procedure module.
// Loading goes from path to library handle to two entry points, then to the record that the
// module's main entry returns; each stage is checked before the next relies on it. Each failure
// after the library is open closes it again, so a caller unloads only after a successful load.
std::string runner_folder() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the NUL stored at buf[n].
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path(buf);
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool load_module(const std::string& path, HostInterface* interface, LoadedModule* module, std::string* error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = "The module " + path + " does not exist: " + std::strerror(errno) + ".";
    return false;
  }
  // The resolved path is absolute, so dlopen searches no library folders; RTLD_NOW makes an
  // unresolved function fail here, not in the middle of a step.
  void* lib = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    *error = "The module " + std::string(resolved) + " cannot be loaded: " + (why != nullptr ? why : "unknown reason") + ".";
    return false;
  }
  auto main = reinterpret_cast<ModuleMainEntry>(dlsym(lib, "mcn_main"));
  auto version = reinterpret_cast<ModuleVersionEntry>(dlsym(lib, "zqvercn1"));
  if (main == nullptr || version == nullptr) {
    *error = "The library " + std::string(resolved) + " is not a procedure module: it does not export mcn_main and zqvercn1.";
    dlclose(lib);
    return false;
  }
  ImageInformation* image = main(interface, lib);
  if (image == nullptr || std::memcmp(image->text, kImageInformationText, sizeof kImageInformationText) != 0) {
    *error = "The module " + std::string(resolved) + " has no image information record (text \"QOR_Image_Information=\" missing).";
    dlclose(lib);
    return false;
  }
  if (image->marker != kImageInformationMarker) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", image->marker);
    *error = "The module " + std::string(resolved) + " has a damaged image information record (marker " + hex + ", expected B0BDEBED).";
    dlclose(lib);
    return false;
  }
  // Only the first descriptor is used; a null list and a null first entry are refused alike.
  const ModuleDescriptor* descriptor = image->descriptors != nullptr ? image->descriptors[0] : nullptr;
  if (descriptor == nullptr || descriptor->procedure_main == nullptr) {
    *error = "The module " + std::string(resolved) + " lists no procedure.";
    dlclose(lib);
    return false;
  }
  // Filled in only after every check, so a failed load leaves the caller's record untouched.
  module->library = lib;
  module->image = image;
  module->descriptor = descriptor;
  module->version = version;
  return true;
}

// Clearing the record drops pointers that dlclose may leave dangling and makes a second call
// harmless.
void unload_module(LoadedModule* module) {
  if (module->library != nullptr) dlclose(module->library);
  *module = LoadedModule{};
}
