// Owned temporary files and folder locks (see temporary_files.h).
#include "core/temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path folder = folder_of(target);
  const std::string prefix = prefix_of(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = writer_of(name.substr(prefix.size()));
    if (pid == ::getpid() || !process_is_gone(pid)) continue;
    stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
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
  return fd;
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

}  // namespace qor::host
