// Blank-padded text routines against the host's text conventions.
#include "parse/text_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

// Fixes the conventions of the text routines: texts come as pointer and length, trailing blanks do
// not count, and a null text acts as an empty one where it is tried. A negative field width asks
// for a terminated string and a positive one for blank fill. Most checks are tables of input and
// expected result, so a new edge case is usually one more row. The rows here place the last
// nonblank before, at and after multiples of eight bytes.
TEST(TextUtils, TrimmedLengthIgnoresTrailingBlanksAcrossWordBoundaries) {
  struct Case { std::string text; std::int64_t expected; };
  const Case cases[] = {
      {"", 0}, {"        ", 0}, {"a", 1}, {"ab  ", 2}, {"  ab", 4},
      {"abcdefgh        ", 8}, {"abcdefghi               ", 9}, {"x                 y  ", 19},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimmed_length(c.text.data(), static_cast<std::int64_t>(c.text.size())), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(trimmed_length(nullptr, 4), 0);
}

// The result is the 1-based position of the first difference, negative when the first text sorts
// lower. The shorter text is extended with blanks: AB against ABC compares a blank with C at
// position 3 and gives -3. Bytes compare unsigned, so \xff sorts above a.
TEST(TextUtils, ComparePaddedReportsFirstDifferencePosition) {
  struct Case { const char* a; const char* b; std::int64_t expected; };
  const Case cases[] = {
      {"AB", "AB  ", 0}, {"AB", "ABC", -3}, {"b", "a", 1}, {"abcdefghij", "abcdefghiK", 10},
      {"abcdefghiK", "abcdefghij", -10}, {"A\x01", "A", -2}, {"", "", 0}, {"\xff", "a", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_padded(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.expected) << c.a << " vs " << c.b;
  EXPECT_EQ(compare_padded(nullptr, 3, "   ", 3), 0);
}

TEST(TextUtils, CompareNamesFoldsCase) {
  std::array<unsigned char, 256> upper{};
  // Only a to z change, by the ASCII distance of 32; each other byte maps to itself.
  for (int i = 0; i < 256; ++i) upper[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
  EXPECT_EQ(compare_names_folded("Sleep", 5, "SLEEP", 5, upper.data()), 0);
  EXPECT_EQ(compare_names_folded("ab", 2, "AB  ", 4, upper.data()), 0);
  EXPECT_EQ(compare_names_folded("ab", 2, "ABC", 3, upper.data()), -3);
  EXPECT_EQ(compare_names_folded("abd", 3, "ABC", 3, upper.data()), 3);
}

TEST(TextUtils, CopyPaddedBlankFillsOrTerminates) {
  char field[8];
  std::memset(field, 'z', sizeof field);
  // Width -5 means five bytes including the terminator, so four characters fit and the result is
  // 4.
  EXPECT_EQ(copy_padded("abcdef", 6, field, -5), 4);
  EXPECT_STREQ(field, "abcd");
  EXPECT_EQ(copy_padded("ab", 2, field, 6), 2);
  EXPECT_EQ(std::string(field, 6), "ab    ");
  EXPECT_EQ(copy_padded(nullptr, 2, field, 3), 0);
  EXPECT_EQ(std::string(field, 3), "   ");
  // The source abc sits at bytes 2 to 4 of the field it is copied into. Filling blanks before
  // moving the text would destroy its b and c.
  std::memcpy(field, "xyabc", 5);  // overlapping source and field
  EXPECT_EQ(copy_padded(field + 2, 3, field, 5), 3);
  EXPECT_EQ(std::string(field, 5), "abc  ");
}

TEST(TextUtils, JoinTextsCutsToRoomAndSeparates) {
  char field[16];
  // Separators use up room too: abc*de* takes 7 of the 10 bytes, leaving 3 for fghij.
  EXPECT_EQ(join_texts(field, 10, '*', {{"abc", 3}, {"de", 2}, {"fghij", 5}}), 10);
  EXPECT_EQ(std::string(field, 10), "abc*de*fgh");
  // A separator of -1 joins the texts directly.
  EXPECT_EQ(join_texts(field, 8, -1, {{"ab", 2}, {"cd", 2}}), 4);
  EXPECT_EQ(std::string(field, 8), "abcd    ");
  // Three characters fit before the terminator. The separator takes the third, so cd is dropped
  // and the blank still counts in the result.
  EXPECT_EQ(join_texts(field, -4, ' ', {{"ab", 2}, {"cd", 2}}), 3);
  EXPECT_STREQ(field, "ab ");
}

TEST(TextUtils, JustifyTextMovesWithinField) {
  // length is the text without its outer blanks and offset is where it starts afterwards.
  // Centering ab in five bytes leaves three blanks, one on the left and two on the right. The
  // unknown mode x moves nothing but still reports both numbers.
  struct Case { const char* in; char mode; const char* out; int length; int offset; };
  const Case cases[] = {
      {"     ", 'C', "     ", 0, 0}, {"ab   ", 'c', " ab  ", 2, 1}, {"  ab ", 'L', "ab   ", 2, 0},
      {"ab   ", 'r', "   ab", 2, 3}, {" ab  ", 'x', " ab  ", 2, 1}, {"a b  ", 'R', "  a b", 3, 2},
  };
  for (const Case& c : cases) {
    char field[5];
    std::memcpy(field, c.in, 5);
    // Starting at -1 shows that both outputs are written even for a blank field.
    std::int32_t length = -1, offset = -1;
    justify_text(field, 5, c.mode, &length, &offset);
    EXPECT_EQ(std::string(field, 5), c.out) << c.in << ' ' << c.mode;
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(TextUtils, FormatIntRightFlagsOverflow) {
  struct Case { std::int64_t value; int width; const char* out; std::uint32_t status; };
  // A number that does not fit fills the whole field with asterisks. INT64_MIN needs exactly 20
  // characters, and its magnitude does not fit in an int64, so plain negation would overflow.
  const Case cases[] = {
      {-5, 2, "-5", 0}, {-5, 1, "*", kFieldOverflowStatus}, {123, 5, "  123", 0},
      {0, 1, "0", 0}, {12345, 4, "****", kFieldOverflowStatus},
      {INT64_MIN, 20, "-9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    char field[24];
    EXPECT_EQ(format_int_right(c.value, field, c.width), c.status) << c.value;
    EXPECT_EQ(std::string(field, c.width), c.out);
  }
  char field[2] = {'q', 'q'};
  // With no room at all the overflow is still reported, but no byte is touched.
  EXPECT_EQ(format_int_right(7, field, 0), kFieldOverflowStatus);
  EXPECT_EQ(field[0], 'q');
}

TEST(TextUtils, SearchRoutines) {
  EXPECT_EQ(find_char("abcabc", 6, 'c'), 2);
  EXPECT_EQ(find_char("abc", 3, 'z'), -1);
  EXPECT_EQ(find_char(nullptr, 3, 'a'), -1);
  EXPECT_EQ(find_char("abc", 0, 'a'), -1);
  EXPECT_EQ(find_char_not_in_set("  x", 3, " ", 1), 2);
  EXPECT_EQ(find_char_not_in_set("   ", 3, " ", 1), -1);
  // Nothing belongs to an empty set, so the first character already qualifies.
  EXPECT_EQ(find_char_not_in_set("abc", 3, "", 0), 0);
  EXPECT_EQ(find_substring("hello world", 11, "wor", 3), 6);
  EXPECT_EQ(find_substring("hello world", 11, "wor", -1), 6);
  // Only the first 8 bytes, hello wo, are searched, so the match at 6 would run past the end.
  EXPECT_EQ(find_substring("hello world", 8, "wor", 3), -1);
  EXPECT_EQ(find_substring("hello", 5, "x", 0), 0);
  EXPECT_EQ(find_substring("hello", 0, "h", 1), -1);
  EXPECT_EQ(all_bytes_equal(' ', "   ", 3), 1);
  EXPECT_EQ(all_bytes_equal(' ', " x ", 3), 0);
  EXPECT_EQ(all_bytes_equal(' ', "x", 0), 1);
}

TEST(TextUtils, GetListNameWalksBlocks) {
  // Two blocks: names 0..1 in the first, 2 in the second.
  alignas(8) unsigned char second[0x20] = {};
  // Each block holds the next pointer at 0x08, the index of its last name at 0x14, and from 0x18
  // the names, each a length byte followed by its characters.
  alignas(8) unsigned char first[0x28] = {};
  void* next = second;
  std::memcpy(first + 0x08, &next, sizeof next);
  std::int32_t last = 1;
  std::memcpy(first + 0x14, &last, 4);
  // The literals are split because a, b, c and the like are hex digits and would be absorbed into
  // the \x escape.
  std::memcpy(first + 0x18, "\x02" "ab" "\x03" "cde", 7);
  // Indexes run on across blocks, so the second block's last index is 2, not 0.
  last = 2;
  std::memcpy(second + 0x14, &last, 4);
  std::memcpy(second + 0x18, "\x01" "f", 2);
  const char* text = nullptr;
  std::int64_t length = -1;
  ASSERT_EQ(get_list_name(first, 1, &text, &length), 0);
  EXPECT_EQ(std::string(text, length), "cde");
  ASSERT_EQ(get_list_name(first, 2, &text, &length), 0);
  EXPECT_EQ(std::string(text, length), "f");
  const char* before = text;
  // The second block's next pointer is null, so index 3 does not exist; the call returns 1 and
  // leaves both outputs as they were.
  EXPECT_EQ(get_list_name(first, 3, &text, &length), 1);
  EXPECT_EQ(text, before);
  EXPECT_EQ(length, 1);
}
