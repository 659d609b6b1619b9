// Record I/O of a utility file: a private temporary file (made with mkstemp and unlinked at
// once) that receives fixed-length records and is read back from its start, many times.
// Writes and reads go through one buffer each, so a record costs no system call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace qor_host::dataset {

inline constexpr std::int32_t kUtilityOk = 0;
inline constexpr std::int32_t kUtilityEnd = -1;      // fewer bytes left than asked for
inline constexpr std::int32_t kUtilityIoError = -2;  // the system refused a read or a write
inline constexpr std::int32_t kUtilityBadArgument = -3;

class UtilityFile {
 public:
  // Takes ownership of an open, private file descriptor.
  explicit UtilityFile(int fd);
  ~UtilityFile();
  UtilityFile(const UtilityFile&) = delete;
  UtilityFile& operator=(const UtilityFile&) = delete;

  // A new file in `folder` (the system's temporary folder when empty); null on failure.
  static std::unique_ptr<UtilityFile> create(const std::filesystem::path& folder = {});

  // Appends `length` bytes at the end of the file.
  std::int32_t append(const void* data, std::int64_t length);

  // Reads the next `length` bytes; kUtilityEnd (nothing consumed) when fewer remain.
  std::int32_t read(void* data, std::int64_t length);

  // Positions reading at the start (pending writes are flushed first).
  std::int32_t rewind();

  // Position 0: rewind for a read pass; -2: empty the file to be written again.
  std::int32_t reset(double position);

  std::int64_t size() const { return end_ + static_cast<std::int64_t>(write_buffer_.size()); }

 private:
  std::int32_t flush_writes();

  int fd_ = -1;
  std::int64_t end_ = 0;             // bytes on disk
  std::int64_t read_offset_ = 0;     // file offset of read_buffer_[0]
  std::vector<char> write_buffer_;   // bytes not yet on disk, appended at end_
  std::vector<char> read_buffer_;
  std::size_t read_pos_ = 0;         // next unread byte in read_buffer_
};

}  // namespace qor_host::dataset
