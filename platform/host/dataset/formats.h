// Formats of the data-set service: BESTw. (the default for numbers), w.d and $w. They decide
// which values are one CLASS level, so every rule is fixed and written down in FORMATS.md.
#pragma once

#include <string>
#include <string_view>

#include "dataset/dataset_status.h"

namespace qor_host::dataset {

inline constexpr int kMaxFormatWidth = 32;
inline constexpr int kDefaultNumericWidth = 12;

enum class FormatKind { kNone, kBest, kFixed, kCharacter };

struct FormatSpec {
  FormatKind kind = FormatKind::kNone;
  int width = 0;     // 0: the format's default width
  int decimals = 0;  // w.d only
};

// Reads "BESTw.", "BEST.", "w.d", "w.", "Fw.d", "$w." or "$." (letters in any case).
DataSetStatus parse_format(std::string_view text, FormatSpec& out);

// The text of a format as parse_format reads it ("BEST12.", "8.2", "$10.").
std::string format_text(const FormatSpec& spec);

// A number shown by BESTw.: the fewest characters that show it, right-aligned in w.
std::string format_best(double value, int width);

// A number under `spec` (BEST or w.d), exactly `width` characters, right-aligned.
// A w.d result that does not fit falls back to BEST at that width.
std::string format_numeric(double value, const FormatSpec& spec, int width);

// A character value under $w.: at most `width` bytes, cut at a UTF-8 character boundary,
// left-aligned and blank-filled to exactly `width` bytes.
std::string format_character(std::string_view value, int width);

// Number of UTF-8 characters in a text (continuation bytes are not counted).
int utf8_length(std::string_view text);

}  // namespace qor_host::dataset
