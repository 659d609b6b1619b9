// Unnamed output parts (see spill_file.h): O_TMPFILE where the file system has it, else a
// file made by mkstemp and unlinked at once.
#include "tables/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::tables {
namespace {

// Text of up to 262,144 bytes is gathered in the buffer; a longer piece goes straight to the file.
constexpr std::size_t kBufferBytes = std::size_t{1} << 18;
constexpr std::size_t kCopyBytes = std::size_t{1} << 16;

// Writes every byte; the errno of the failure, or 0.
int write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; trying again could loop for
    // ever.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int make_unnamed_file(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Falls back just for the errors that mean O_TMPFILE is not supported here; any other, such as
  // EACCES, is returned as -1 with errno left for open() to keep.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.qor-spill-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpillFile::open(const std::string& folder) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  error_ = 0;
  written_ = 0;
  used_ = 0;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  fd_ = make_unnamed_file(folder);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool SpillFile::flush() {
  if (error_ != 0 || fd_ < 0) return false;
  if (used_ == 0) return true;
  error_ = write_all(fd_, buffer_.get(), used_);
  if (error_ != 0) return false;
  // Moves the bytes from one count to the other, so size() is the same before and after a flush.
  written_ += static_cast<std::int64_t>(used_);
  used_ = 0;
  return true;
}

void SpillFile::append(std::string_view text) {
  if (error_ != 0 || fd_ < 0) return;
  // Flushing first keeps the order: buffered text must reach the file before a long piece that
  // skips the buffer.
  if (used_ + text.size() > kBufferBytes) {
    if (!flush()) return;
    if (text.size() > kBufferBytes) {
      error_ = write_all(fd_, text.data(), text.size());
      if (error_ == 0) written_ += static_cast<std::int64_t>(text.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void SpillFile::append_file(SpillFile& other) {
  if (error_ != 0 || fd_ < 0) return;
  if (other.error_ != 0) {
    error_ = other.error_;
    return;
  }
  if (!flush()) return;
  const std::int64_t size = other.size();
  error_ = other.copy_to(fd_);
  if (error_ == 0) written_ += size;
}

int SpillFile::copy_to(int fd) {
  if (fd_ < 0) return error_ != 0 ? error_ : EBADF;
  if (!flush()) return error_;
  // Within the kernel where it can (between files), else through a buffer of ours.
  off64_t from = 0;
  while (from < written_) {
    // The call advances `from` itself and reads at that offset, so the file's own position stays
    // at its end for later appends.
    const ssize_t n = ::copy_file_range(fd_, &from, fd, nullptr, static_cast<std::size_t>(written_ - from), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    if (n == 0) return EIO;
    // The fallback below starts again at byte 0, so it is allowed only while nothing has been
    // copied; later it would write the first bytes twice.
    if (from > 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)) {
      return errno;
    }
    break;
  }
  if (from >= written_) return 0;
  char piece[kCopyBytes];
  for (std::int64_t at = 0; at < written_;) {
    const ssize_t n = ::pread(fd_, piece, sizeof piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    if (const int code = write_all(fd, piece, static_cast<std::size_t>(n)); code != 0) return code;
    at += n;
  }
  return 0;
}

void SpillFile::clear() {
  used_ = 0;
  written_ = 0;
  if (fd_ < 0) return;
  error_ = 0;
  // ftruncate does not move the file offset; without the seek the next write would leave a gap of
  // zeros at the start.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) error_ = errno;
}

}  // namespace qor::tables
