// Fixed-record I/O of one utility file: records are appended at the end and read back from
// the start, many times. The records stay in memory while all files together hold less than
// the memory budget (a share of the machine's memory), and a file of long records while it
// holds at most kLongRecordMemory; a file that would pass either moves to its disk file and
// goes on there through one write and one read buffer. Either way a record
// costs no system call. The host's utility-file operations (core/utility_files.cpp) keep one
// per file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace qor::host::dataset {

inline constexpr std::int32_t kUtilityOk = 0;
inline constexpr std::int32_t kUtilityEnd = -1;      // fewer bytes left than asked for
inline constexpr std::int32_t kUtilityIoError = -2;  // the system refused a read or a write
inline constexpr std::int32_t kUtilityBadArgument = -3;

class BufferedRecordFile {
 public:
  // Bytes that the records of all files together may hold in memory, unless a test sets
  // another budget: an eighth of the memory the process may use (the machine's, or its
  // control group's limit when that is smaller), and never less than kLeastMemoryBudget.
  static constexpr std::int64_t kLeastMemoryBudget = std::int64_t{256} << 20;
  // That budget, found once.
  static std::int64_t default_memory_budget();
  // Memory is taken in blocks of this size, each one huge page when the system gives one.
  // The first block starts as a small buffer that grows with the file, so a file of a few
  // records does not fault in (and zero) a whole huge page; it counts as a whole block.
  static constexpr std::int64_t kBlockBytes = std::int64_t{2} << 20;
  // A file that takes a write of at least kLongWriteBytes holds long records (hundreds of
  // dense covariates or random coefficients a record): in memory they would take the room of
  // the data set's values over again, beside equations that are dense already, while a pass
  // over them does at least a multiply-add per value read, so reading them back from the disk
  // file costs little beside it. Such a file keeps at most kLongRecordMemory bytes in memory
  // and goes on on disk past them, whatever the number of records; where the disk file cannot
  // take them, they stay in memory.
  static constexpr std::int64_t kLongWriteBytes = 4096;
  static constexpr std::int64_t kLongRecordMemory = 4 * kBlockBytes;

  // Takes ownership of an open, private file descriptor.
  explicit BufferedRecordFile(int fd);
  ~BufferedRecordFile();
  BufferedRecordFile(const BufferedRecordFile&) = delete;
  BufferedRecordFile& operator=(const BufferedRecordFile&) = delete;

  // A new private file in `folder` (the system's temporary folder when empty), unlinked at
  // once; null on failure. For tests and benchmarks: steps get theirs from the host.
  static std::unique_ptr<BufferedRecordFile> create(const std::filesystem::path& folder = {});

  // Appends `length` bytes at the end of the file.
  std::int32_t append(const void* data, std::int64_t length);

  // Reads the next `length` bytes; kUtilityEnd (nothing consumed) when fewer remain.
  std::int32_t read(void* data, std::int64_t length);

  // Positions reading at the start (pending writes are flushed first). A block faulted in
  // ahead for records still to come is given back: a file is read once written, and a record
  // appended later takes a block again.
  std::int32_t rewind();

  // Position 0: rewind for a read pass; -2: empty the file to be written again.
  std::int32_t reset(double position);

  std::int64_t size() const {
    return on_disk_ ? end_ + static_cast<std::int64_t>(write_buffer_.size()) : memory_size_;
  }

  // Whether the records live in the disk file (always after the memory budget was reached).
  bool on_disk() const { return on_disk_; }

  // Bytes the records of all files hold in memory now.
  static std::int64_t memory_in_use();

  // Threads started so far, by all files, to fault in the block after a growing file's newest
  // (tests): none while the step runs on one thread.
  static std::int64_t fill_threads_started();

  // Sets the budget of all files (tests); returns the one before.
  static std::int64_t set_memory_budget(std::int64_t bytes);

 private:
  std::int32_t flush_writes();
  std::int32_t move_to_disk();
  void release_blocks();
  // Joins the filler and gives back the block it faulted in.
  void drop_next_block();
  // A new block, null when the system gives none. From the second block on the file is
  // growing: the block after it is mapped at once and its pages are faulted in on another
  // thread (zeroing fresh pages is a large part of writing them) while records fill this one,
  // unless the step runs on one thread.
  char* take_block();
  // Makes the first block hold at least `bytes` (at most kBlockBytes), its records kept;
  // false when the system gives no memory.
  bool fit_first_block(std::int64_t bytes);

  bool on_disk_ = false;
  bool long_records_ = false;  // a write of kLongWriteBytes or more was taken
  bool long_kept_ = false;     // past kLongRecordMemory, but the disk file refused the records
  struct BlockRelease {
    BlockRelease() : bytes(kBlockBytes) {}
    explicit BlockRelease(std::int64_t size) : bytes(size) {}
    std::int64_t bytes;  // below kBlockBytes: a small first block from the heap
    void operator()(char* block) const;
  };
  std::vector<std::unique_ptr<char, BlockRelease>> blocks_;  // the records while in memory
  std::unique_ptr<char, BlockRelease> next_block_;  // the block faulted in by filler_
  std::thread filler_;
  std::int64_t first_bytes_ = 0;                 // bytes the first block holds so far
  std::int64_t memory_size_ = 0;                 // bytes of records in the blocks
  std::int64_t memory_read_ = 0;                 // next byte to read from them

  int fd_ = -1;
  std::int64_t end_ = 0;             // bytes on disk
  std::int64_t read_offset_ = 0;     // file offset of read_buffer_[0]
  std::vector<char> write_buffer_;   // bytes not yet on disk, appended at end_
  std::vector<char> read_buffer_;
  std::size_t read_pos_ = 0;         // next unread byte in read_buffer_
};

}  // namespace qor::host::dataset

// The record file behind a live utility-file handle of the current runtime, or null.
qor::host::dataset::BufferedRecordFile* host_utility_record_file(void* handle);
