// The text level of the CSV reader (see csv_text.h).
#include "dataset/csv_text.h"

#include <cstdint>
#include <cstring>

namespace qor::host::dataset {

// Eight bytes at a time: a byte of w ^ "\n\n..." is zero exactly where the text holds a line
// feed.
std::size_t count_lines(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t lines = 1;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    w ^= kOnes * '\n';
    // High bit of each byte set when the byte is not zero (no carry crosses a byte); then a
    // 1 in each zero byte, and the multiply sums the eight bytes into the top one.
    const std::uint64_t nonzero = (((w & ~kHighs) + ~kHighs) | w) & kHighs;
    const std::uint64_t zero = (~nonzero >> 7) & kOnes;
    lines += static_cast<std::size_t>((zero * kOnes) >> 56);
  }
  for (; i < text.size(); ++i) lines += text[i] == '\n';
  return lines;
}

}  // namespace qor::host::dataset
