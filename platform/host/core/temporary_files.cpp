// Owned temporary files and folders, folder locks, and the run's files that a stop removes
// (see temporary_files.h).
#include "core/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qor/host/host.h"

namespace qor::host {

namespace {

constexpr const char* kMark = ".qortmp-";

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

std::string prefix_of(const std::filesystem::path& target) { return "." + target.filename().string() + kMark; }

// The process that made a temporary named `name` (after the prefix: "<pid>-XXXXXX"); 0 when
// the name does not have that form.
pid_t writer_of(const std::string& rest) {
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10) return 0;
  pid_t pid = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

bool process_is_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The names in `folder` that start with `prefix` and carry the number of a process that is gone.
std::vector<std::string> names_of_gone_writers(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = writer_of(name.substr(prefix.size()));
    if (pid == ::getpid() || !process_is_gone(pid)) continue;
    found.push_back(name);
  }
  ::closedir(dir);
  return found;
}

// Removes a folder of this user that no one holds locked, with the files in it. The folder is
// opened without following a link, so a link planted in its place is left alone.
void remove_unlocked_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  const int listing = ::dup(fd);
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlinkat(fd, name.c_str(), 0);
  } else if (listing >= 0) {
    ::close(listing);
  }
  ::rmdir(path.c_str());
  ::close(fd);
}

// The run's owned files and folders (true: a folder), which a stop removes. Never destroyed:
// a stop may run while the process's statics are being destroyed.
struct OwnedFiles {
  std::mutex mutex;
  std::map<std::string, bool> paths;
};

OwnedFiles& owned_files() {
  static auto* files = new OwnedFiles;
  return *files;
}

std::mutex& replacement_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::atomic<bool> g_stopping{false};
std::atomic<TestSignalPoint> g_signal_point{TestSignalPoint::kNone};
std::atomic<int> g_signal_number{0};

void keep(const std::filesystem::path& path, bool folder) {
  OwnedFiles& files = owned_files();
  std::lock_guard lock(files.mutex);
  files.paths[path.string()] = folder;
}

// Sleeps a millisecond.
void pause_briefly() {
  const timespec wait{0, 1000000};
  ::nanosleep(&wait, nullptr);
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path folder = folder_of(target);
  for (const std::string& name : names_of_gone_writers(folder, prefix_of(target))) {
    const std::filesystem::path path = folder / name;
    // A file whose lock someone holds is being written (by a process of another machine that
    // shares the folder): it stays.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

int make_owned_temporary(const std::filesystem::path& target, std::filesystem::path& temp) {
  remove_stale_temporaries(target);
  std::string pattern = (folder_of(target) / (prefix_of(target) + std::to_string(::getpid()) + "-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX | LOCK_NB);  // best effort: a file system without locks still has the pid
  temp = pattern;
  keep(temp, false);
  return fd;
}

int make_owned_folder(const std::filesystem::path& root, const std::string& prefix, std::filesystem::path& folder) {
  for (const std::string& name : names_of_gone_writers(root, prefix)) remove_unlocked_folder(root / name);
  std::string pattern = (root / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return -1;
  const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int reason = errno;
    ::rmdir(pattern.c_str());
    errno = reason;
    return -1;
  }
  ::flock(fd, LOCK_EX | LOCK_NB);  // best effort, as for temporaries
  folder = pattern;
  keep(folder, true);
  return fd;
}

void keep_owned_file(const std::filesystem::path& path) { keep(path, false); }

void release_owned_file(const std::filesystem::path& path) {
  OwnedFiles& files = owned_files();
  std::lock_guard lock(files.mutex);
  files.paths.erase(path.string());
}

void remove_owned_file(const std::filesystem::path& path) {
  const int saved = errno;  // a clean-up leaves the error being reported alone
  OwnedFiles& files = owned_files();
  std::lock_guard lock(files.mutex);
  const auto it = files.paths.find(path.string());
  if (it != files.paths.end() && it->second) {
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
  if (it != files.paths.end()) files.paths.erase(it);
  errno = saved;
}

std::unique_lock<std::mutex> hold_replacement() {
  std::unique_lock lock(replacement_mutex());
  // A stop has begun: nothing more is put in place.
  if (g_stopping.load()) {
    lock.unlock();
    host_wait_for_stop();
  }
  return lock;
}

FolderLock::FolderLock(const std::filesystem::path& folder, bool exclusive) {
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void reach_test_signal_point(TestSignalPoint point) {
  if (point == TestSignalPoint::kNone || g_signal_point.load() != point) return;
  TestSignalPoint expected = point;
  if (!g_signal_point.compare_exchange_strong(expected, TestSignalPoint::kNone)) return;
  const int signal = g_signal_number.load();
  ::kill(::getpid(), signal);
  // Bounded, so that a stop that never comes fails the test instead of hanging it.
  for (int waited = 0; waited < 60000; ++waited) {
    if (signal != SIGKILL && g_stopping.load()) {
      if (point != TestSignalPoint::kUtilityFile) return;
      host_wait_for_stop();
    }
    pause_briefly();
  }
  static constexpr char kNoStop[] = "ERROR: The test signal did not stop the run.\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kNoStop, sizeof kNoStop - 1);
  ::_exit(70);
}

}  // namespace qor::host

void host_set_test_signal(TestSignalPoint point, int signal) {
  qor::host::g_signal_number.store(signal);
  qor::host::g_signal_point.store(point);
}

void host_stop_run() {
  using namespace qor::host;
  g_stopping.store(true);
  // Kept locked: the process ends with this stop.
  replacement_mutex().lock();
  OwnedFiles& files = owned_files();
  files.mutex.lock();
  for (const auto& [path, folder] : files.paths) {
    if (!folder) ::unlink(path.c_str());
  }
  for (auto it = files.paths.rbegin(); it != files.paths.rend(); ++it) {
    if (it->second) ::rmdir(it->first.c_str());
  }
  files.paths.clear();
}

bool host_run_is_stopping() { return qor::host::g_stopping.load(); }

void host_wait_for_stop() {
  if (!qor::host::g_stopping.load()) return;
  // The stop ends the process; bounded, so that a stop that never ends does not hang.
  for (int waited = 0; waited < 60000; ++waited) qor::host::pause_briefly();
  ::_exit(70);
}
