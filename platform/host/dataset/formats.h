// Formats of the data-set service: BESTw. (the default for numbers), w.d and $w. They decide
// which values are one CLASS level, so every rule is fixed and written down in FORMATS.md.
#pragma once

#include <string>
#include <string_view>

#include "dataset/dataset_status.h"

namespace qor::host::dataset {

inline constexpr int kMaxFormatWidth = 32;
inline constexpr int kDefaultNumericWidth = 12;

enum class FormatKind { kNone, kBest, kFixed, kCharacter };

struct FormatRule {
  FormatKind kind = FormatKind::kNone;
  int width = 0;     // 0: the format's default width
  int decimals = 0;  // w.d only
};

// Reads "BESTw.", "BEST.", "w.d", "w.", "Fw.d", "$w." or "$." (letters in any case).
DataSetStatus parse_format(std::string_view text, FormatRule& out);

// The text of a format as parse_format reads it ("BEST12.", "8.2", "$10.").
std::string format_text(const FormatRule& rule);

// A number shown by BESTw.: the fewest characters that show it, right-aligned in w.
std::string format_best(double value, int width);

// A number under `rule` (BEST or w.d), exactly `width` characters, right-aligned.
// A w.d result that does not fit falls back to BEST at that width.
std::string format_numeric(double value, const FormatRule& rule, int width);

// A character value under $w.: at most `width` bytes, cut at a UTF-8 character boundary,
// left-aligned and blank-filled to exactly `width` bytes.
std::string format_character(std::string_view value, int width);

// Writes format_character(format_character(value, own), width) into `out` (exactly `width`
// bytes, width >= 1) without building the intermediate strings: the value cut to its
// format's width, then to the field's.
void write_formatted_character(std::string_view value, int own, int width, char* out);

// host_format_number: `value` into `buffer`. A positive width fills exactly that many
// characters, right-aligned and blank-filled; a negative width writes the text alone, at most
// -width - 1 characters, followed by a NUL. Decimals 0 to 31 select w.d, any other BEST.
void format_number_field(double value, int width, int decimals, char* buffer);

// Number of UTF-8 characters in a text (continuation bytes are not counted).
int utf8_length(std::string_view text);

}  // namespace qor::host::dataset
