// Whole-file output by temporary file and rename (see replace_file.h). Runs once per output
// file at the end of a run.
#include "tables/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/temporary_files.h"
#include "qor/host/echoed_text.h"

namespace qor::tables {
namespace {

namespace fs = std::filesystem;

bool fail(const std::string& path, int code, std::string* error) {
  if (error != nullptr) {
    *error = "The output file " + qor::host::echoed_text(path) + " cannot be written: " + std::strerror(code) + ".";
  }
  return false;
}

}  // namespace

int write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

// The permissions a new file gets from open(2): 0666 less the process's umask.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A device, a pipe or a terminal named as the output is written as it is (no rename).
bool write_in_place(const std::string& path, const FileWriter& write, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(path, errno, error);
  int code = write(fd);
  if (::close(fd) != 0 && code == 0) code = errno;
  return code == 0 || fail(path, code, error);
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, std::string* error) {
  return replace_file(path, [&text](int fd) { return write_all(fd, text); }, error);
}

bool replace_file(const std::string& path, const FileWriter& write, std::string* error) {
  std::error_code ec;
  fs::path target = path;
  mode_t mode = new_file_mode();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) return fail(path, EISDIR, error);
      return write_in_place(path, write, error);
    }
    // A link stays a link: the file it points to is the one replaced.
    target = fs::canonical(path, ec);
    if (ec) return fail(path, ec.value(), error);
    mode = st.st_mode & 07777;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Named so that a later run removes it when this one dies before the rename.
  fs::path temp_path;
  const int fd = qor::host::make_owned_temporary(folder / target.filename(), temp_path);
  if (fd < 0) return fail(path, errno, error);
  const std::string temp_name = temp_path.string();
  const char* const temp_data = temp_name.c_str();
  int code = write(fd);
  if (code == 0 && ::fchmod(fd, mode) != 0) code = errno;
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0) {
    const auto replacing = qor::host::hold_replacement();
    if (::rename(temp_data, target.c_str()) != 0) code = errno;
  }
  if (code != 0) {
    qor::host::remove_owned_file(temp_path);
    return fail(path, code, error);
  }
  qor::host::release_owned_file(temp_path);
  return true;
}

}  // namespace qor::tables
