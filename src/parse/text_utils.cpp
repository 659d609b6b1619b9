// Blank-padded text routines. trimmed_length and compare_padded run for every name and
// level value of large tables, so they test eight bytes at a time.
#include "parse/text_utils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "qor/abi/parser.h"

namespace {
// Measures, searches, copies, aligns and compares text whose length travels beside the pointer, so
// most routines neither need nor look for a NUL. The routines that build a field take its signed
// width through field_capacity, fill from the left and then finish with blanks or a NUL.
// Comparisons treat the shorter text as if blanks followed it, which makes padding irrelevant to
// the result. No state is kept between calls, and results go to the return value or to buffers the
// caller supplies.
constexpr std::uint64_t kEightBlanks = 0x2020202020202020ULL;

// Going through memcpy allows any alignment of p. Callers only test the words for equality, so the
// machine's byte order does not matter.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Usable capacity of a field: the width, or -width - 1 for NUL-terminated output.
std::int64_t field_capacity(std::int32_t width) {
  // Widening before the negation keeps the most negative width from overflowing. A width of -9
  // gives 8 characters plus the NUL.
  return width < 0 ? -static_cast<std::int64_t>(width) - 1 : width;
}
}  // namespace

std::int64_t string_length(const char* text) { return text ? static_cast<std::int64_t>(std::strlen(text)) : 0; }

std::int64_t trimmed_length(const char* text, std::int64_t length) {
  if (text == nullptr || length <= 0) return 0;
  // Whole blank words are dropped from the end first, then single blanks. With 3 characters in a
  // length of 20, n goes 20, 12, 4 and then 3.
  std::int64_t n = length;
  while (n >= 8 && load8(text + n - 8) == kEightBlanks) n -= 8;
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

std::int32_t find_char(const char* buffer, std::int64_t n, char byte) {
  // A negative n must be stopped here, because the cast to size_t below would turn it into a huge
  // count.
  if (buffer == nullptr || n < 1) return -1;
  const void* hit = std::memchr(buffer, static_cast<unsigned char>(byte), static_cast<size_t>(n));
  return hit ? static_cast<std::int32_t>(static_cast<const char*>(hit) - buffer) : -1;
}

std::int64_t find_char_not_in_set(const char* text, std::int64_t n, const char* set, std::int64_t m) {
  if (m == 0) return 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::memchr(set, static_cast<unsigned char>(text[i]), static_cast<size_t>(m)) == nullptr) return i;
  }
  return -1;
}

int all_bytes_equal(char byte, const char* buffer, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (buffer[i] != byte) return 0;
  return 1;
}

std::int32_t find_substring(const char* text, std::int64_t n, const char* pattern, std::int64_t m) {
  if (pattern == nullptr) return 0;
  // The pattern is settled before the text is looked at, so an empty pattern is found at 0 even in
  // a null or empty text.
  if (m < 0) m = string_length(pattern);
  if (m == 0) return 0;
  if (n <= 0 || text == nullptr || m > n) return -1;
  for (std::int64_t i = 0; i + m <= n; ++i) {
    if (std::memcmp(text + i, pattern, static_cast<size_t>(m)) == 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t copy_padded(const char* text, std::int64_t length, char* field, std::int32_t width) {
  std::int64_t capacity = field_capacity(width);
  std::int64_t copied = (text == nullptr || length < 0) ? 0 : std::min(length, capacity);
  if (copied > 0) std::memmove(field, text, static_cast<size_t>(copied));
  if (width < 0) {
    // The capacity already leaves out one byte, so this index is at most -width - 1, the last byte
    // of the field. A width of -1 stores just the NUL.
    field[copied] = '\0';
  } else if (capacity > copied) {
    std::memset(field + copied, ' ', static_cast<size_t>(capacity - copied));
  }
  return static_cast<std::int32_t>(copied);
}

std::int32_t join_texts(char* field, std::int32_t width, int separator,
                        std::initializer_list<TextPiece> pieces) {
  std::int64_t capacity = field_capacity(width);
  std::int64_t written = 0;
  bool first = true;
  for (const TextPiece& piece : pieces) {
    // The separator depends on the piece's place, not on whether anything was written: an empty
    // piece followed by "B" with '.' gives ".B". It may also use up the last byte, so "AB" and "C"
    // in width 3 give "AB.".
    if (!first && separator >= 0 && written < capacity) field[written++] = static_cast<char>(separator);
    first = false;
    std::int64_t room = capacity - written;
    std::int64_t take = (piece.text == nullptr || piece.length < 0) ? 0 : std::min(piece.length, room);
    if (take > 0) std::memmove(field + written, piece.text, static_cast<size_t>(take));
    written += take;
  }
  if (width < 0) {
    field[written] = '\0';
  } else if (capacity > written) {
    std::memset(field + written, ' ', static_cast<size_t>(capacity - written));
  }
  return static_cast<std::int32_t>(written);
}

void justify_text(char* field, std::int32_t width, char mode, std::int32_t* trimmed_length_out,
                  std::int32_t* offset_out) {
  std::int32_t start = 0;
  while (start < width && field[start] == ' ') ++start;
  std::int32_t length = 0, offset = 0;
  // A blank field or a width of 0 or less skips the move and reports 0 for both outputs. Otherwise
  // a nonblank byte exists, so the trimmed end lies beyond start.
  if (start < width) {
    std::int32_t end = static_cast<std::int32_t>(trimmed_length(field, width));
    length = end - start;
    std::int32_t target = start;
    switch (mode) {
      case 'L': case 'l': target = 0; break;
      case 'R': case 'r': target = width - length; break;
      // The division rounds down, so an odd blank goes to the right: 3 characters in width 10
      // start at 3, with 4 blanks after them.
      case 'C': case 'c': target = (width - length) / 2; break;
      default: break;
    }
    if (target != start) {
      // The text moves before the blanks are written, since filling first could erase part of it.
      // The ranges may overlap, hence memmove. The two fills then clear everything outside the new
      // position, including what is left of the old one.
      std::memmove(field + target, field + start, static_cast<size_t>(length));
      std::memset(field, ' ', static_cast<size_t>(target));
      std::memset(field + target + length, ' ', static_cast<size_t>(width - target - length));
    }
    offset = target;
  }
  if (trimmed_length_out) *trimmed_length_out = length;
  if (offset_out) *offset_out = offset;
}

std::uint32_t format_int_right(std::int64_t value, char* field, std::int32_t width) {
  if (width <= 0) return kFieldOverflowStatus;
  // The longest result is 19 digits and a sign, so 24 bytes are enough.
  char digits[24];
  int n = 0;
  // Work on the magnitude as unsigned so the most negative value does not overflow.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Digits come out lowest first, and testing at the end makes zero produce one '0'.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  // The sign is counted in n, so -123 needs width 4 and gives "***" in width 3.
  if (n > width) {
    std::memset(field, '*', static_cast<size_t>(width));
    return kFieldOverflowStatus;
  }
  std::memset(field, ' ', static_cast<size_t>(width - n));
  for (int i = 0; i < n; ++i) field[width - 1 - i] = digits[i];
  return 0;
}

std::int64_t compare_padded(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b) {
  // A null text takes part as an empty one and therefore equals any text made of blanks.
  if (a == nullptr) length_a = 0;
  if (b == nullptr) length_b = 0;
  std::int64_t common = std::min(length_a, length_b);
  std::int64_t i = 0;
  while (i + 8 <= common && load8(a + i) == load8(b + i)) i += 8;
  // Starts at the first word that differed, or at the tail shorter than eight bytes, to find the
  // exact position. "ABX" against "ABY" gives -3.
  for (; i < common; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
  }
  // Beyond the shorter text the longer one is compared with blanks.
  const char* rest = length_a > length_b ? a : b;
  std::int64_t rest_length = std::max(length_a, length_b);
  for (; i < rest_length; ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    // Blanks in the longer text match the implied padding, so "AB" equals "AB  ".
    if (c == ' ') continue;
    bool a_first = (rest == a) ? c < ' ' : c > ' ';
    return a_first ? -(i + 1) : i + 1;
  }
  return 0;
}

int compare_names_folded(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b,
                         const unsigned char* case_table) {
  std::int64_t common = std::min(length_a, length_b);
  for (std::int64_t i = 0; i < common; ++i) {
    unsigned char ca = case_table[static_cast<unsigned char>(a[i])];
    unsigned char cb = case_table[static_cast<unsigned char>(b[i])];
    // Order follows the mapped values in case_table, not the original bytes.
    if (ca != cb) return static_cast<int>(ca < cb ? -(i + 1) : i + 1);
  }
  if (length_a == length_b) return 0;
  // The sign depends on which text is longer: a mapped byte above blank in b's tail puts a first,
  // while the same byte in a's tail puts b first. If the table maps both cases alike, "AB" against
  // "abc" gives -3.
  if (length_a < length_b) {
    for (std::int64_t i = common; i < length_b; ++i) {
      unsigned char c = case_table[static_cast<unsigned char>(b[i])];
      if (c != ' ') return static_cast<int>(c > ' ' ? -(i + 1) : i + 1);
    }
  } else {
    for (std::int64_t i = common; i < length_a; ++i) {
      unsigned char c = case_table[static_cast<unsigned char>(a[i])];
      if (c != ' ') return static_cast<int>(c < ' ' ? -(i + 1) : i + 1);
    }
  }
  return 0;
}

int get_list_name(const void* first_block, std::int64_t index, const char** text, std::int64_t* length) {
  assert(index >= 0 && text != nullptr && length != nullptr);
  // Each block holds the names up to its last_index, each a length byte followed by that
  // many bytes.
  std::int64_t first_index = 0;
  for (auto* block = static_cast<const qor::abi::NameListBlock*>(first_block); block != nullptr; block = block->next) {
    // Blocks that end before the index are passed over without reading their names.
    if (index <= block->last_index) {
      const unsigned char* p = block->items;
      // Names vary in length, so earlier ones in the block are stepped over one at a time. If the
      // previous block ended at 4, index 7 skips two names here.
      for (std::int64_t k = first_index; k < index; ++k) p += 1 + p[0];
      *text = reinterpret_cast<const char*>(p + 1);
      *length = p[0];
      return 0;
    }
    first_index = static_cast<std::int64_t>(block->last_index) + 1;
  }
  // The chain ended before the index, and text and length keep the values they had.
  return 1;
}
