// Buffered fixed-record I/O on an unlinked temporary file, with pread/pwrite at explicit
// offsets so that the append position and the read position never disturb each other.

#include "dataset/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qor_host::dataset {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

BufferedRecordFile::BufferedRecordFile(int fd) : fd_(fd) {
  write_buffer_.reserve(kBufferBytes);
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  end_ = end > 0 ? end : 0;
}

BufferedRecordFile::~BufferedRecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<BufferedRecordFile> BufferedRecordFile::create(const std::filesystem::path& folder) {
  std::filesystem::path dir = folder;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
  }
  std::string pattern = (dir / "qor-utility-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  ::unlink(pattern.c_str());
  return std::make_unique<BufferedRecordFile>(fd);
}

std::int32_t BufferedRecordFile::flush_writes() {
  std::size_t done = 0;
  while (done < write_buffer_.size()) {
    const ssize_t n = ::pwrite(fd_, write_buffer_.data() + done, write_buffer_.size() - done, end_ + static_cast<off_t>(done));
    if (n <= 0) return kUtilityIoError;
    done += static_cast<std::size_t>(n);
  }
  end_ += static_cast<std::int64_t>(write_buffer_.size());
  write_buffer_.clear();
  return kUtilityOk;
}

std::int32_t BufferedRecordFile::append(const void* data, std::int64_t length) {
  if (length < 0 || (length > 0 && data == nullptr)) return kUtilityBadArgument;
  const auto n = static_cast<std::size_t>(length);
  if (write_buffer_.size() + n > kBufferBytes) {
    if (auto s = flush_writes(); s != kUtilityOk) return s;
  }
  if (n >= kBufferBytes) {
    write_buffer_.assign(static_cast<const char*>(data), static_cast<const char*>(data) + n);
    return flush_writes();
  }
  write_buffer_.insert(write_buffer_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
  return kUtilityOk;
}

std::int32_t BufferedRecordFile::read(void* data, std::int64_t length) {
  if (length < 0 || (length > 0 && data == nullptr)) return kUtilityBadArgument;
  const auto n = static_cast<std::size_t>(length);
  const std::int64_t position = read_offset_ + static_cast<std::int64_t>(read_pos_);
  if (position + length > size()) return kUtilityEnd;
  if (position + length > end_) {
    if (auto s = flush_writes(); s != kUtilityOk) return s;
  }
  if (read_pos_ + n > read_buffer_.size()) {
    // Refill from the current position: at least one buffer, or the whole record.
    const std::size_t want = std::max(kBufferBytes, n);
    const std::int64_t available = end_ - position;
    const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(want)));
    read_buffer_.resize(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t r = ::pread(fd_, read_buffer_.data() + got, count - got, position + static_cast<off_t>(got));
      if (r <= 0) return kUtilityIoError;
      got += static_cast<std::size_t>(r);
    }
    read_offset_ = position;
    read_pos_ = 0;
  }
  std::memcpy(data, read_buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return kUtilityOk;
}

std::int32_t BufferedRecordFile::rewind() {
  if (auto s = flush_writes(); s != kUtilityOk) return s;
  read_buffer_.clear();
  read_offset_ = 0;
  read_pos_ = 0;
  return kUtilityOk;
}

std::int32_t BufferedRecordFile::reset(double position) {
  if (position == 0) return rewind();
  if (position == -2) {
    write_buffer_.clear();
    if (::ftruncate(fd_, 0) != 0) return kUtilityIoError;
    end_ = 0;
    read_buffer_.clear();
    read_offset_ = 0;
    read_pos_ = 0;
    return kUtilityOk;
  }
  return kUtilityBadArgument;
}

}  // namespace qor_host::dataset
