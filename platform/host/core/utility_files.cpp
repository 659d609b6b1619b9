// Utility files: private scratch files made with mkstemp in a folder of mode 0700
// (`qor-utility-<pid>-XXXXXX` under $TMPDIR or /tmp, never the working directory, locked while
// the runtime lives). Every file still open at the end of a step is closed and deleted, also
// after an abort; the folder goes with the runtime. Making the folder first removes those of
// processes that are gone (a killed run's), and a stop by a signal removes the run's own.
// Records go through the file's BufferedRecordFile, so a record costs no system call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/temporary_files.h"
#include "dataset/record_file.h"
#include "runtime_internal.h"

struct UtilityFile {
  std::string path;
  std::unique_ptr<qor::host::dataset::BufferedRecordFile> io;  // owns the descriptor
};

namespace {

constexpr std::int32_t kFileFailure = -1;

bool ensure_folder(HostRuntime& rt) {
  if (!rt.utility_folder.empty()) return true;
  const std::string root = host_scratch_root(&rt);
  std::filesystem::path folder;
  const int fd = qor::host::make_owned_folder(root, "qor-utility-", folder);
  if (fd < 0) {
    issue_host_message(rt, 1, 12, root.c_str(), std::strerror(errno));
    return false;
  }
  rt.utility_folder = folder.string();
  rt.utility_folder_fd = fd;
  return true;
}

// Files deleted so far in the process: a handle found live stays live until this moves.
std::atomic<std::uint64_t> g_deletions{0};

// The handle this thread found live last, with the deletion count it was found at: reading
// a file record by record checks the handle once instead of once per record.
struct LiveFileMemo {
  const HostRuntime* runtime = nullptr;
  const void* handle = nullptr;
  std::uint64_t deletions = 0;
};
thread_local LiveFileMemo t_live_file;

UtilityFile* live_file(HostRuntime& rt, void* handle) {
  const std::uint64_t deletions = g_deletions.load(std::memory_order_acquire);
  LiveFileMemo& memo = t_live_file;
  if (handle != nullptr && memo.handle == handle && memo.runtime == &rt && memo.deletions == deletions) {
    return static_cast<UtilityFile*>(handle);
  }
  std::lock_guard<std::mutex> lock(rt.files_mutex);
  auto* f = static_cast<UtilityFile*>(handle);
  if (rt.utility_files.count(f) == 0) return nullptr;
  memo = {&rt, handle, deletions};
  return f;
}

void close_and_delete(UtilityFile* f) {
  g_deletions.fetch_add(1, std::memory_order_acq_rel);
  qor::host::remove_owned_file(f->path);
  delete f;
}

// Makes the file under the runtime's files mutex: the folder first, when there is none yet.
std::int32_t make_utility_file(HostRuntime& rt, void** handle) {
  if (!ensure_folder(rt)) return kFileFailure;
  std::string pattern = rt.utility_folder + "/u-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    issue_host_message(rt, 1, 12, rt.utility_folder.c_str(), std::strerror(errno));
    return kFileFailure;
  }
  auto* f = new UtilityFile{buf.data(), std::make_unique<qor::host::dataset::BufferedRecordFile>(fd)};
  qor::host::keep_owned_file(f->path);
  rt.utility_files.insert(f);
  *handle = f;
  return 0;
}

std::int32_t create_utility_file(void** handle, const void*) {
  HostRuntime& rt = host_runtime();
  if (handle == nullptr) return kFileFailure;
  {
    std::lock_guard<std::mutex> lock(rt.files_mutex);
    if (const std::int32_t status = make_utility_file(rt, handle); status != 0) return status;
  }
  qor::host::reach_test_signal_point(TestSignalPoint::kUtilityFile);
  return 0;
}

std::int32_t write_utility_file(void* handle, const void* data, std::int64_t length) {
  UtilityFile* f = live_file(host_runtime(), handle);
  if (f == nullptr) return kFileFailure;
  return f->io->append(data, length) == qor::host::dataset::kUtilityOk ? 0 : kFileFailure;
}

// Fails (nothing consumed) when fewer than `length` bytes are left.
std::int32_t read_utility_file(void* handle, void* buffer, std::int64_t length) {
  UtilityFile* f = live_file(host_runtime(), handle);
  if (f == nullptr) return kFileFailure;
  return f->io->read(buffer, length) == qor::host::dataset::kUtilityOk ? 0 : kFileFailure;
}

// Position -2: emptied for reuse; any other: back to the start for reading.
std::int32_t reset_utility_file(void* handle, double position) {
  UtilityFile* f = live_file(host_runtime(), handle);
  if (f == nullptr) return kFileFailure;
  return f->io->reset(position == -2.0 ? -2.0 : 0.0) == qor::host::dataset::kUtilityOk ? 0 : kFileFailure;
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

qor::host::dataset::BufferedRecordFile* host_utility_record_file(void* handle) {
  HostRuntime* rt = host_current_runtime();
  if (rt == nullptr) return nullptr;
  UtilityFile* f = live_file(*rt, handle);
  return f != nullptr ? f->io.get() : nullptr;
}

void release_utility_files(HostRuntime* rt, bool remove_folder) {
  std::lock_guard<std::mutex> lock(rt->files_mutex);
  for (UtilityFile* f : rt->utility_files) close_and_delete(f);
  rt->utility_files.clear();
  if (remove_folder && !rt->utility_folder.empty()) {
    qor::host::remove_owned_file(rt->utility_folder);
    rt->utility_folder.clear();
    close(rt->utility_folder_fd);
    rt->utility_folder_fd = -1;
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

std::string host_scratch_root(HostRuntime* rt) {
  if (!rt->config.scratch_root.empty()) return rt->config.scratch_root;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}
