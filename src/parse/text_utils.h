// Text routines for the host's conventions: fixed-width fields padded with blanks (0x20)
// rather than NUL-terminated strings, and a negative width that asks for NUL-terminated
// output with capacity -width - 1. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <initializer_list>

// One (text, length) piece for join_texts.
struct TextPiece {
  const char* text;
  std::int64_t length;
};

std::int64_t string_length(const char* text);

// Length without trailing blanks; 0 for a null text, a zero length or an all-blank text.
std::int64_t trimmed_length(const char* text, std::int64_t length);

// Index of the first byte equal to `byte`; -1 when none, the buffer is null or n < 1.
std::int32_t find_char(const char* buffer, std::int64_t n, char byte);

// Index of the first character not in the set; -1 when all are (or n is 0); 0 when m is 0.
std::int64_t find_char_not_in_set(const char* text, std::int64_t n, const char* set, std::int64_t m);

// 1 when each of the n bytes equals `byte` (also for n < 1), else 0.
int all_bytes_equal(char byte, const char* buffer, std::int64_t n);

// Index of the first occurrence of the pattern in the first n bytes, -1 when none.
// A negative m takes the pattern's NUL-terminated length; m = 0 or a null pattern gives 0.
std::int32_t find_substring(const char* text, std::int64_t n, const char* pattern, std::int64_t m);

// Copies min(length, capacity) bytes into the field (overlap allowed) and blank-fills the
// rest, or writes a NUL after them for a negative width. Returns the bytes copied.
std::int32_t copy_padded(const char* text, std::int64_t length, char* field, std::int32_t width);

// Writes the pieces one after another, each cut to the room left; a separator >= 0 is
// written between consecutive pieces while room is left, a negative one joins them directly.
// Returns the characters written.
std::int32_t join_texts(char* field, std::int32_t width, int separator,
                        std::initializer_list<TextPiece> pieces);

// Moves the text of a blank-padded field to the left ('L'), right ('R') or middle ('C');
// outputs the trimmed length and its offset in the field (either may be null).
void justify_text(char* field, std::int32_t width, char mode, std::int32_t* trimmed_length_out,
                  std::int32_t* offset_out);

inline constexpr std::uint32_t kFieldOverflowStatus = 0x8000200D;

// Writes the value right-aligned; 0 when it fits, else fills with '*' and returns 0x8000200D.
std::uint32_t format_int_right(std::int64_t value, char* field, std::int32_t width);

// Byte-wise comparison of two blank-padded texts: 0 when equal, otherwise the 1-based
// position of the first difference, negative when a sorts first.
std::int64_t compare_padded(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b);

// As compare_padded after mapping both names through a 256-byte case table.
int compare_names_folded(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b,
                         const unsigned char* case_table);

// Compares two names without regard to case under the session's rules: through the host's
// folded comparison when a collation is active, else through the interface record's case table.
int compare_names(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b,
                  std::int64_t host_value);

// Finds name i (from 0) of a chain of name blocks: 0 with text and length set, 1 past the last.
int get_list_name(const void* first_block, std::int64_t index, const char** text, std::int64_t* length);
