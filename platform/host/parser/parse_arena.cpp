// Step-lifetime bump allocator for the parser's records: zero-filled, 16-byte aligned,
// released all at once with the arena.
#include <cstring>

#include "qor/host/parser/statement_parser.h"

namespace qor::host {

void* ParseArena::allocate(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (bytes == 0) bytes = 16;
  if (used_ + bytes > capacity_) {
    size_t size = bytes > 16384 ? bytes : 16384;
    blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(size));
    used_ = 0;
    capacity_ = size;
  }
  void* p = blocks_.back().get() + used_;
  std::memset(p, 0, bytes);  // cleared as handed out: a short step touches only what it uses
  used_ += bytes;
  return p;
}

char* ParseArena::copy_text(std::string_view text) {
  char* p = static_cast<char*>(allocate(text.size() + 1));
  std::memcpy(p, text.data(), text.size());
  return p;
}

}  // namespace qor::host
