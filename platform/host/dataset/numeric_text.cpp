// Number fields: std::from_chars reads them (correctly rounded; a short decimal without an
// exponent by one exact division, to the same bits), std::to_chars writes the shortest
// round-trip form. Infinities are "inf" and "-inf"; NaN spellings are text, since
// the host's NaNs are its missing values and have their own spellings: empty, ".", "NA" (as R
// writes them) and the special ".A" to ".Z" and "._".

#include "dataset/numeric_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "qor/abi/missing_value.h"

namespace qor::host::dataset {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr std::size_t kMostShortDigits = 15;
// Whole numbers below this size are written without an exponent.
constexpr double kWholeInFull = 1e16;

// Reads the common field quickly: an optional minus, then at most 15 digits with or without a
// decimal point between them, no exponent. The digits as a whole number are exact in a double
// (below 2^53), as is the power of ten that places the point, so the one correctly rounded
// division gives the double nearest the decimal value, the same bits from_chars gives. False,
// with `value` untouched, for any other spelling.
inline bool read_short_decimal(std::string_view body, double& value) {
  const bool negative = body.front() == '-';
  if (negative) body.remove_prefix(1);
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t point = body.size();  // where the point is, or none
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (is_digit(c)) {
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (++count > kMostShortDigits) return false;
    } else if (c == '.' && point == body.size() && i > 0 && i + 1 < body.size()) {
      point = i;
    } else {
      return false;
    }
  }
  if (count == 0) return false;
  const std::size_t decimals = point == body.size() ? 0 : body.size() - point - 1;
  // A whole number needs no division (the most common field, and the division is slow).
  const double whole = static_cast<double>(digits);
  const double magnitude = decimals == 0 ? whole : whole / kExactPowersOfTen[decimals];
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

NumericField parse_numeric_field(std::string_view field, double& value) {
  // A field that is a short decimal as it stands has no blanks and is no missing-value or
  // other spelling: it is read before any of them is looked for.
  if (!field.empty() && read_short_decimal(field, value)) return NumericField::kNumber;
  std::string_view s = trim_blanks(field);
  if (s.empty() || s == "." || s == "NA") {  // "NA" as R writes a missing value
    value = missing_value();
    return NumericField::kMissing;
  }
  if (s.size() == 2 && s[0] == '.') {
    const char c = s[1];
    if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      value = special_missing_value(c);
      return NumericField::kMissing;
    }
  }
  // from_chars takes no '+' and would take "inf"/"nan": only decimal spellings pass.
  std::string_view body = s;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-') return NumericField::kText;
  }
  const std::string_view digits = body.front() == '-' ? body.substr(1) : body;
  if (digits.size() == 3 && (digits[0] | 0x20) == 'i' && (digits[1] | 0x20) == 'n' && (digits[2] | 0x20) == 'f') {
    value = body.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return NumericField::kNumber;
  }
  if (digits.empty() || !(is_digit(digits.front()) || digits.front() == '.')) return NumericField::kText;
  // The field as it stood was tried first; a body cut from it (blanks, a '+') is tried again.
  if (body.size() != field.size() && read_short_decimal(body, value)) return NumericField::kNumber;
  double parsed = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), parsed,
                                         std::chars_format::general);
  if (end != body.data() + body.size()) return NumericField::kText;
  if (ec == std::errc::result_out_of_range) {
    // libstdc++ leaves the value unset out of range: strtod gives the correctly rounded
    // subnormal or zero of an underflow, and the infinity of an overflow (a number still,
    // which the reader then refuses as too large).
    const std::string copy(body);
    parsed = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return NumericField::kText;
  }
  value = parsed;
  return NumericField::kNumber;
}

std::string missing_text(double value) {
  const int kind = missing_kind(value);
  if (kind == kMissingByteUnderscore) return "._";
  if (kind <= kMissingByteA && kind > kMissingByteA - 26) {
    return std::string{'.', static_cast<char>('A' + (kMissingByteA - kind))};
  }
  return ".";
}

void append_number_text(std::string& out, double value) {
  if (is_missing(value)) {
    // An ordinary missing value is an empty field, which other readers of CSV files take as
    // missing in a numeric column; the special ones keep their text.
    const std::string text = missing_text(value);
    if (text != ".") out += text;
    return;
  }
  // A whole number of up to 16 digits is written in full (1000000, not 1e+06): an id or a
  // level read back as text, or joined as text with the input, keeps its own spelling.
  char buffer[32];
  const bool whole = std::fabs(value) < kWholeInFull && value == std::trunc(value);
  const auto [end, ec] = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                               : std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace qor::host::dataset
