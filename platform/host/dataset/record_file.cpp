// Fixed-record I/O of a utility file: in memory blocks while the budget allows, else buffered
// on the file with pread/pwrite at explicit offsets so that the append position and the read
// position never disturb each other.

#include "dataset/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "qor/abi/large_pages.h"
#include "qor/host/parallel.h"

namespace qor::host::dataset {

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;
// The first block's small buffer: its first size, and the largest before the block becomes
// a mapped one of kBlockBytes.
constexpr std::int64_t kFirstBlockStart = std::int64_t{8} << 10;
constexpr std::int64_t kFirstBlockSmallest = std::int64_t{256} << 10;

// Bytes of memory blocks held by all files.
std::atomic<std::int64_t> g_memory_in_use{0};

// The memory limit of the process's control group (version 2), or 0 without one.
std::int64_t control_group_limit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::int64_t bytes = 0;
  return in >> bytes ? std::max<std::int64_t>(bytes, 0) : 0;  // "max" reads as no number
}

std::int64_t find_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::int64_t memory = pages > 0 && page > 0 ? static_cast<std::int64_t>(pages) * page : 0;
  if (const std::int64_t limit = control_group_limit(); limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  return std::max(BufferedRecordFile::kLeastMemoryBudget, memory / 8);
}

// Threads started to fault in a block ahead, over the process (tests).
std::atomic<std::int64_t> g_fill_threads{0};

// The budget a test set, or -1 for the default one.
std::atomic<std::int64_t> g_memory_budget{-1};

std::int64_t memory_budget() {
  const std::int64_t set = g_memory_budget.load(std::memory_order_relaxed);
  return set >= 0 ? set : BufferedRecordFile::default_memory_budget();
}

}  // namespace

std::int64_t BufferedRecordFile::default_memory_budget() {
  static const std::int64_t budget = find_memory_budget();
  return budget;
}

void BufferedRecordFile::BlockRelease::operator()(char* block) const {
  if (bytes < kBlockBytes) {
    std::free(block);
  } else {
    qor::abi::unmap_large_pages(block, static_cast<std::size_t>(kBlockBytes));
  }
}

BufferedRecordFile::BufferedRecordFile(int fd) : fd_(fd) {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  end_ = end > 0 ? end : 0;
  // A file that already holds bytes goes on on disk.
  if (end_ > 0) on_disk_ = true;
}

BufferedRecordFile::~BufferedRecordFile() {
  release_blocks();
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t BufferedRecordFile::fill_threads_started() { return g_fill_threads.load(std::memory_order_relaxed); }

std::int64_t BufferedRecordFile::memory_in_use() { return g_memory_in_use.load(std::memory_order_relaxed); }

std::int64_t BufferedRecordFile::set_memory_budget(std::int64_t bytes) {
  const std::int64_t before = g_memory_budget.exchange(bytes, std::memory_order_relaxed);
  return before >= 0 ? before : default_memory_budget();
}

void BufferedRecordFile::drop_next_block() {
  if (filler_.joinable()) filler_.join();
  next_block_.reset();
}

void BufferedRecordFile::release_blocks() {
  drop_next_block();
  g_memory_in_use.fetch_sub(static_cast<std::int64_t>(blocks_.size()) * kBlockBytes, std::memory_order_relaxed);
  blocks_.clear();
  first_bytes_ = 0;
  memory_size_ = 0;
  memory_read_ = 0;
}

namespace {

// Faults in every page of a new block (one write per page where the kernel cannot do it).
void populate_block(char* block) {
  if (::madvise(block, static_cast<std::size_t>(BufferedRecordFile::kBlockBytes), MADV_POPULATE_WRITE) == 0) return;
  for (std::int64_t at = 0; at < BufferedRecordFile::kBlockBytes; at += 4096) {
    *static_cast<volatile char*>(block + at) = 0;
  }
}

}  // namespace

char* BufferedRecordFile::take_block() {
  if (filler_.joinable()) filler_.join();
  char* block = next_block_.release();
  if (block == nullptr) block = static_cast<char*>(qor::abi::map_large_pages(static_cast<std::size_t>(kBlockBytes)));
  // On one thread (CPUCOUNT=1, THREADS off) no block is filled ahead: each fills on first touch.
  if (block == nullptr || blocks_.empty() || qor::host::loop_threads() <= 1) return block;
  if (auto* next = static_cast<char*>(qor::abi::map_large_pages(static_cast<std::size_t>(kBlockBytes)))) {
    next_block_.reset(next);
    try {
      filler_ = std::thread(populate_block, next);
      g_fill_threads.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::system_error&) {
      // No thread: the block fills on first touch like the others.
    }
  }
  return block;
}

bool BufferedRecordFile::fit_first_block(std::int64_t bytes) {
  if (bytes <= first_bytes_) return true;
  std::int64_t size = std::max(kFirstBlockStart, first_bytes_ * 2);
  while (size < bytes) size *= 2;
  char* block = nullptr;
  if (size > kFirstBlockSmallest) {
    size = kBlockBytes;
    block = static_cast<char*>(qor::abi::map_large_pages(static_cast<std::size_t>(kBlockBytes)));
  } else {
    block = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  }
  if (block == nullptr) return false;
  if (!blocks_.empty()) {
    std::memcpy(block, blocks_.front().get(), static_cast<std::size_t>(memory_size_));
    blocks_.front() = std::unique_ptr<char, BlockRelease>(block, BlockRelease{size});
  } else {
    blocks_.emplace_back(block, BlockRelease{size});
  }
  first_bytes_ = size;
  return true;
}

// Writes the blocks to the (empty) disk file and goes on there, the read position kept.
std::int32_t BufferedRecordFile::move_to_disk() {
  std::int64_t done = 0;
  while (done < memory_size_) {
    const char* block = blocks_[static_cast<std::size_t>(done / kBlockBytes)].get();
    const std::int64_t at = done % kBlockBytes;
    const std::int64_t count = std::min(kBlockBytes - at, memory_size_ - done);
    const ssize_t n = ::pwrite(fd_, block + at, static_cast<std::size_t>(count), static_cast<off_t>(done));
    if (n <= 0) return kUtilityIoError;
    done += n;
  }
  const std::int64_t position = memory_read_;
  end_ = memory_size_;
  release_blocks();
  on_disk_ = true;
  write_buffer_.reserve(kBufferBytes);
  read_buffer_.clear();
  read_offset_ = position;
  read_pos_ = 0;
  return kUtilityOk;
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
  if (!on_disk_ && length >= kLongWriteBytes) long_records_ = true;
  if (!on_disk_ && long_records_ && !long_kept_ && memory_size_ + length > kLongRecordMemory) {
    // Where the disk file refuses them, the records stay in memory as they would without the
    // limit (what the file took of them is written over should it move later).
    if (move_to_disk() != kUtilityOk) long_kept_ = true;
  }
  if (!on_disk_) {
    const std::int64_t capacity = static_cast<std::int64_t>(blocks_.size()) * kBlockBytes;
    const std::int64_t wanted = (memory_size_ + length - capacity + kBlockBytes - 1) / kBlockBytes;
    if (wanted > 0 && g_memory_in_use.fetch_add(wanted * kBlockBytes, std::memory_order_relaxed) + wanted * kBlockBytes >
                          memory_budget()) {
      g_memory_in_use.fetch_sub(wanted * kBlockBytes, std::memory_order_relaxed);
      if (auto s = move_to_disk(); s != kUtilityOk) return s;
    } else {
      // The first block grows with the records it takes; the blocks after it come whole.
      const bool had_blocks = !blocks_.empty();
      bool taken = fit_first_block(std::min(memory_size_ + length, kBlockBytes));
      std::int64_t added = taken && !had_blocks && !blocks_.empty() ? 1 : 0;  // of the `wanted`
      for (; taken && added < wanted; ++added) {
        char* block = take_block();
        if (block == nullptr) {
          taken = false;
          break;
        }
        blocks_.emplace_back(block);
      }
      if (!taken) {
        // No memory for a block: the records go on on disk.
        g_memory_in_use.fetch_sub((wanted - added) * kBlockBytes, std::memory_order_relaxed);
        if (auto s = move_to_disk(); s != kUtilityOk) return s;
        return append(data, length);
      }
      const char* from = static_cast<const char*>(data);
      std::int64_t done = 0;
      while (done < length) {
        const std::int64_t at = (memory_size_ + done) % kBlockBytes;
        char* block = blocks_[static_cast<std::size_t>((memory_size_ + done) / kBlockBytes)].get();
        const std::int64_t count = std::min(kBlockBytes - at, length - done);
        std::memcpy(block + at, from + done, static_cast<std::size_t>(count));
        done += count;
      }
      memory_size_ += length;
      return kUtilityOk;
    }
  }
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
  if (!on_disk_) {
    if (memory_read_ + length > memory_size_) return kUtilityEnd;
    char* to = static_cast<char*>(data);
    std::int64_t done = 0;
    while (done < length) {
      const std::int64_t at = (memory_read_ + done) % kBlockBytes;
      const char* block = blocks_[static_cast<std::size_t>((memory_read_ + done) / kBlockBytes)].get();
      const std::int64_t count = std::min(kBlockBytes - at, length - done);
      std::memcpy(to + done, block + at, static_cast<std::size_t>(count));
      done += count;
    }
    memory_read_ += length;
    return kUtilityOk;
  }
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
  if (!on_disk_) {
    drop_next_block();
    memory_read_ = 0;
    return kUtilityOk;
  }
  if (auto s = flush_writes(); s != kUtilityOk) return s;
  read_buffer_.clear();
  read_offset_ = 0;
  read_pos_ = 0;
  return kUtilityOk;
}

std::int32_t BufferedRecordFile::reset(double position) {
  if (position == 0) return rewind();
  if (position == -2) {
    release_blocks();
    write_buffer_.clear();
    if (::ftruncate(fd_, 0) != 0) return kUtilityIoError;
    end_ = 0;
    read_buffer_.clear();
    read_offset_ = 0;
    read_pos_ = 0;
    on_disk_ = false;  // written again from memory
    long_records_ = false;
    long_kept_ = false;
    return kUtilityOk;
  }
  return kUtilityBadArgument;
}

}  // namespace qor::host::dataset
