// Utility files: private scratch files made with mkstemp in a folder of mode 0700 (mkdtemp,
// under $TMPDIR or /tmp, never the working directory). Every file still open at the end of
// a step is closed and deleted, also after an abort; the folder goes with the runtime.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime_internal.h"

struct UtilityFile {
  int fd = -1;
  std::string path;
};

namespace {

constexpr std::int32_t kFileFailure = -1;

bool ensure_folder(HostRuntime& rt) {
  if (!rt.utility_folder.empty()) return true;
  std::string root = rt.config.scratch_root;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }
  std::string pattern = root + "/qor-utility-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    issue_host_message(rt, 1, 12, root.c_str(), std::strerror(errno));
    return false;
  }
  chmod(buf.data(), 0700);
  rt.utility_folder = buf.data();
  return true;
}

UtilityFile* live_file(HostRuntime& rt, void* handle) {
  std::lock_guard<std::mutex> lock(rt.files_mutex);
  auto* f = static_cast<UtilityFile*>(handle);
  return rt.utility_files.count(f) != 0 ? f : nullptr;
}

void close_and_delete(UtilityFile* f) {
  if (f->fd >= 0) close(f->fd);
  unlink(f->path.c_str());
  delete f;
}

std::int32_t create_utility_file(void** handle, const void*) {
  HostRuntime& rt = host_runtime();
  if (handle == nullptr) return kFileFailure;
  std::lock_guard<std::mutex> lock(rt.files_mutex);
  if (!ensure_folder(rt)) return kFileFailure;
  std::string pattern = rt.utility_folder + "/u-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    issue_host_message(rt, 1, 12, rt.utility_folder.c_str(), std::strerror(errno));
    return kFileFailure;
  }
  auto* f = new UtilityFile{fd, buf.data()};
  rt.utility_files.insert(f);
  *handle = f;
  return 0;
}

std::int32_t write_utility_file(void* handle, const void* data, std::int64_t length) {
  UtilityFile* f = live_file(host_runtime(), handle);
  if (f == nullptr || length < 0 || (data == nullptr && length > 0)) return kFileFailure;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(f->fd, p, static_cast<std::size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kFileFailure;
    p += n;
    length -= n;
  }
  return 0;
}

std::int32_t read_utility_file(void* handle, void* buffer, std::int64_t length) {
  UtilityFile* f = live_file(host_runtime(), handle);
  if (f == nullptr || length < 0 || (buffer == nullptr && length > 0)) return kFileFailure;
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = read(f->fd, p, static_cast<std::size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kFileFailure;  // end of file before `length` bytes, or an error
    p += n;
    length -= n;
  }
  return 0;
}

// Position 0: back to the start for reading; -2: emptied for reuse.
std::int32_t reset_utility_file(void* handle, double position) {
  UtilityFile* f = live_file(host_runtime(), handle);
  if (f == nullptr) return kFileFailure;
  if (position == -2.0 && ftruncate(f->fd, 0) != 0) return kFileFailure;
  return lseek(f->fd, 0, SEEK_SET) < 0 ? kFileFailure : 0;
}

void rewind_utility_file(void* handle, std::int32_t) { reset_utility_file(handle, 0.0); }

void delete_utility_file(void* handle, std::int32_t, void*) {
  HostRuntime& rt = host_runtime();
  std::lock_guard<std::mutex> lock(rt.files_mutex);
  auto* f = static_cast<UtilityFile*>(handle);
  if (rt.utility_files.erase(f) == 0) return;
  close_and_delete(f);
}

}  // namespace

void release_utility_files(HostRuntime* rt, bool remove_folder) {
  std::lock_guard<std::mutex> lock(rt->files_mutex);
  for (UtilityFile* f : rt->utility_files) close_and_delete(f);
  rt->utility_files.clear();
  if (remove_folder && !rt->utility_folder.empty()) {
    rmdir(rt->utility_folder.c_str());
    rt->utility_folder.clear();
  }
}

std::size_t host_live_utility_file_count(HostRuntime* rt) {
  std::lock_guard<std::mutex> lock(rt->files_mutex);
  return rt->utility_files.size();
}

std::string host_utility_folder(HostRuntime* rt) {
  std::lock_guard<std::mutex> lock(rt->files_mutex);
  return rt->utility_folder;
}

void install_utility_file_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_create_utility_file>(rt, &create_utility_file);
  host_register_op<op::host_write_utility_file>(rt, &write_utility_file);
  host_register_op<op::host_read_utility_file>(rt, &read_utility_file);
  host_register_op<op::host_reset_utility_file>(rt, &reset_utility_file);
  host_register_op<op::host_rewind_utility_file>(rt, &rewind_utility_file);
  host_register_op<op::host_delete_utility_file>(rt, &delete_utility_file);
}
