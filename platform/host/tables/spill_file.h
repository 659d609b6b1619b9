// A file without a name that holds a part of an output while the steps run (the BY groups of
// a step, the steps of a document), so that the tables of a long run are not kept in memory.
// It is made unlinked in the scratch folder: nothing of it is left behind, however the
// process ends. Appending and copying allocate nothing once the file is open; a failed write
// is kept and reported by error().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qor::tables {

class SpillFile {
 public:
  SpillFile() = default;
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Makes the file in `folder` (a file made before is dropped); false with the system's
  // errno kept in error(). Its buffer's memory is the one thing appending needs: when there is
  // none, std::bad_alloc.
  bool open(const std::string& folder);
  bool is_open() const { return fd_ >= 0; }

  // Appends `text` (through a buffer). Does nothing after a failure.
  void append(std::string_view text);
  // Appends the whole content of `other`.
  void append_file(SpillFile& other);
  // Writes the whole content to the descriptor `fd` from its current offset; the errno of the
  // failure, or 0.
  int copy_to(int fd);
  // Empties the file (and clears a failure's error).
  void clear();

  std::int64_t size() const { return written_ + static_cast<std::int64_t>(used_); }
  bool empty() const { return size() == 0; }
  int error() const { return error_; }

 private:
  bool flush();

  int fd_ = -1;
  int error_ = 0;
  std::int64_t written_ = 0;  // bytes in the file itself
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace qor::tables
