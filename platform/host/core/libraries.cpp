// The library loader: host_load_library opens lib<name>.so only from the runner's own lib/
// folder, by absolute path (never the working directory or LD_LIBRARY_PATH); names other
// than plain lower-case words are refused. host_library_entry looks up the entry routine.
// A library that cannot be mapped for want of address space ends the step out of memory, as a
// refused allocation does.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <ostream>

#include "qor/abi/optimizer_bridge.h"
#include "qor/host/extensions.h"
#include "qor/host/host.h"
#include "runtime_internal.h"

namespace {

// Routes a loaded library's notes to the host log as NOTE/WARNING/ERROR lines, kept with the
// step's messages.
void write_library_log(void* context, int severity, const char* text) {
  static const char* const kSeverity[] = {"NOTE", "WARNING", "ERROR"};
  const int index = severity < 0 ? 0 : (severity > 2 ? 2 : severity);
  record_log_line(*static_cast<HostRuntime*>(context), kSeverity[index], text != nullptr ? text : "");
}

// The bytes the library would take (twice its file: its segments and their alignment) when no
// mapping of that size can be had now (the address space is spent), else 0. dlopen reports a
// failed mapping in words only.
long long unmappable_bytes(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_size <= 0) return 0;
  const auto bytes = 2 * static_cast<std::size_t>(info.st_size);
  void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return errno == ENOMEM ? static_cast<long long>(bytes) : 0;
  munmap(probe, bytes);
  return 0;
}

bool is_plain_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::int32_t load_library(void** handle, const char* name, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t) {
  HostRuntime& rt = host_runtime();
  if (handle == nullptr) return -1;
  *handle = nullptr;
  std::string text = name != nullptr ? name : "";
  std::string path = host_library_path(&rt, text);
  if (path.empty()) {
    const char* folder = rt.config.lib_dir.empty() ? "the runner's lib folder" : rt.config.lib_dir.c_str();
    issue_host_message(rt, 1, 10, text.c_str(), folder,
                       is_plain_name(text) ? "there is no lib folder beside the runner's bin folder" : "not a library name");
    return -1;
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    if (const long long bytes = unmappable_bytes(path); bytes > 0) {
      note_refused_request(rt, bytes);
      host_end_step(kStatusOutOfMemory);
    }
    issue_host_message(rt, 1, 10, text.c_str(), rt.config.lib_dir.c_str(), why != nullptr ? why : "unknown");
    return -1;
  }
  rt.libraries.push_back(lib);
  // A library that exports a log sink writes its notes into the host log, not to stderr.
  if (auto set_writer = reinterpret_cast<BridgeSetLogWriterRoutine>(dlsym(lib, "bridge_set_log_writer")))
    set_writer(&write_library_log, &rt);
  *handle = lib;
  return 0;
}

std::int32_t library_entry(void* handle, HostRoutine* entry) {
  if (handle == nullptr || entry == nullptr) return -1;
  *entry = reinterpret_cast<HostRoutine>(dlsym(handle, kLibraryEntrySymbol));
  return 0;
}

}  // namespace

std::string host_library_path(HostRuntime* rt, const std::string& name) {
  const std::string& dir = rt->config.lib_dir;
  if (!is_plain_name(name) || dir.empty() || dir.front() != '/') return {};
  return dir + "/lib" + name + ".so";
}

void unload_libraries(HostRuntime* rt) {
  for (void* lib : rt->libraries) dlclose(lib);
  rt->libraries.clear();
}

void install_library_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_load_library>(rt, &load_library);
  host_register_op<op::host_library_entry>(rt, &library_entry);
}
