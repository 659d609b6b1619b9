// BEST, w.d and $w. formats. BEST tries the shortest round-trip text first; when that is too
// wide it compares a rounded fixed-point and a rounded E-notation candidate and keeps the one
// closer to the value (fewer characters on a tie, fixed on a further tie).

#include "dataset/formats.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dataset/numeric_text.h"
#include "qor/abi/missing_value.h"

namespace qor::host::dataset {

namespace {

// Text longer than the field is replaced as a whole by asterisks, so a cut number is never shown
// as if it were complete. Callers pass a width of at least 1, since a negative one would turn into
// a huge size in the casts.
std::string right_align(std::string text, int width) {
  if (static_cast<int>(text.size()) > width) return std::string(static_cast<std::size_t>(width), '*');
  return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
}

// Text without a point is left alone, so "100" keeps its zeros. With a point, the loop stops there
// at the latest: "2.500" becomes "2.5", and "3.000" becomes "3." and then "3".
void strip_trailing_zeros(std::string& text) {
  const auto point = text.find('.');
  if (point == std::string::npos) return;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
}

// The fixed-point text of |value| rounded to the most decimals that fit in `width`, or "".
std::string fixed_candidate(double value, int width) {
  char buffer[400];
  // The first text that fits has the most decimals, because the count goes down. For 3.14159265 in
  // width 5, "3.14159" and "3.1416" are too long and "3.142" is taken.
  for (int decimals = width; decimals >= 0; --decimals) {
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n <= 0 || n >= static_cast<int>(sizeof buffer)) continue;
    std::string text(buffer, static_cast<std::size_t>(n));
    // Zeros go before the length test, so a value needing fewer decimals than tried can still fit
    // at once.
    strip_trailing_zeros(text);
    if (text == "-0") text = "0";
    if (static_cast<int>(text.size()) <= width) return text;
  }
  // Reached when even the rounded integer part is wider than the field.
  return {};
}

// The E-notation text (d.dddE±x, shortest exponent) with the most digits that fit, or "".
std::string scientific_candidate(double value, int width) {
  char buffer[64];
  // Seventeen significant digits are enough to identify any double, so more would add nothing.
  for (int digits = 17; digits >= 1; --digits) {
    std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, value);
    std::string text(buffer);
    const auto e = text.find('e');
    if (e == std::string::npos) return {};  // no E-notation for a value that is not finite
    std::string mantissa = text.substr(0, e);
    // Reading the exponent as an integer drops its plus sign and leading zeros: "1.5e+05" ends up
    // as "1.5E5".
    const int exponent = std::atoi(text.c_str() + e + 1);
    strip_trailing_zeros(mantissa);
    std::string out = mantissa + "E" + std::to_string(exponent);
    if (static_cast<int>(out.size()) <= width) return out;
  }
  return {};
}

double reread(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

std::string format_best(double value, int width) {
  if (width < 1) width = 1;
  if (is_missing(value)) return right_align(missing_text(value), width);
  // Negative zero compares equal to zero as well, so it is shown as "0" too.
  if (value == 0) return right_align("0", width);
  if (std::isinf(value)) return right_align(value < 0 ? "-inf" : "inf", width);
  char buffer[400];
  // Without a precision argument, to_chars yields the shortest digits that read back to the same
  // double. The two rounded candidates are needed only when that text is too wide.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec == std::errc() && end - buffer <= width) return right_align(std::string(buffer, end), width);

  const std::string fixed = fixed_candidate(value, width);
  const std::string sci = scientific_candidate(value, width);
  if (fixed.empty() && sci.empty()) return std::string(static_cast<std::size_t>(width), '*');
  if (sci.empty()) return right_align(fixed, width);
  if (fixed.empty()) return right_align(sci, width);
  // Both errors are measured on the text as it would be read back. For 0.00012345 in width 6,
  // "0.0001" is off by 0.00002345 and "1.2E-4" by 0.00000345, so the E-notation wins.
  const double fixed_error = std::abs(reread(fixed) - value);
  const double sci_error = std::abs(reread(sci) - value);
  if (sci_error < fixed_error || (sci_error == fixed_error && sci.size() < fixed.size())) {
    return right_align(sci, width);
  }
  return right_align(fixed, width);
}

// The field is the `width` argument, not rule.width; the rule gives only the kind and the
// decimals. Kinds other than w.d, missing values and infinities go straight to BEST.
std::string format_numeric(double value, const FormatRule& rule, int width) {
  if (width < 1) width = 1;
  if (rule.kind != FormatKind::kFixed || is_missing(value) || std::isinf(value)) {
    return format_best(value, width);
  }
  char buffer[400];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", rule.decimals, value);
  // A failed or overlong conversion becomes empty text, which the next line sends to BEST.
  std::string text(buffer, n > 0 && n < static_cast<int>(sizeof buffer) ? static_cast<std::size_t>(n) : 0);
  // For example 12345.678 with two decimals needs 8 characters; in width 6, BEST shows " 12346"
  // instead.
  if (text.empty() || static_cast<int>(text.size()) > width) return format_best(value, width);
  // A value that rounds to zero shows no sign.
  if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  return right_align(text, width);
}

std::string format_character(std::string_view value, int width) {
  if (width < 0) width = 0;
  // The width counts bytes, not characters. In width 2, an "n" followed by a two-byte letter is
  // cut back to "n" and one blank.
  std::size_t cut = std::min(value.size(), static_cast<std::size_t>(width));
  // Never split a UTF-8 character: back up over continuation bytes.
  if (cut < value.size()) {
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out(value.substr(0, cut));
  out.resize(static_cast<std::size_t>(width), ' ');
  return out;
}

void write_formatted_character(std::string_view value, int own, int width, char* out) {
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (own < 0) own = 0;
  std::size_t kept = std::min(value.size(), static_cast<std::size_t>(own));
  if (kept < value.size()) {
    while (kept > 0 && continuation(value[kept])) --kept;
  }
  // The value at its format's width is value[0, kept) and blanks up to `own`; a blank never
  // continues a character, so the second cut only backs up inside the kept bytes.
  std::size_t cut = std::min(static_cast<std::size_t>(own), static_cast<std::size_t>(width));
  // Backing up matters only if the field ends inside the kept bytes. From `kept` on there are
  // blanks, and value[cut] might lie past the end of the value.
  if (cut < static_cast<std::size_t>(own) && cut < kept) {
    while (cut > 0 && continuation(value[cut])) --cut;
  }
  const std::size_t copied = std::min(cut, kept);
  std::memcpy(out, value.data(), copied);
  std::memset(out + copied, ' ', static_cast<std::size_t>(width) - copied);
}

void format_number_field(double value, int width, int decimals, char* buffer) {
  // Accepted widths run from 1 to 64 and from -1 to -65; outside them the buffer is left
  // untouched.
  if (buffer == nullptr || width == 0 || width > kMaxFormatWidth + 32 || width < -(kMaxFormatWidth + 33)) return;
  // A negative width counts the NUL: -13 gives a field of 12 characters in 13 bytes.
  const int field = width > 0 ? width : -width - 1;
  if (field < 1) {
    buffer[0] = '\0';
    return;
  }
  const FormatRule rule = decimals >= 0 && decimals < kMaxFormatWidth && decimals < field
                              ? FormatRule{FormatKind::kFixed, field, decimals}
                              : FormatRule{FormatKind::kBest, field, 0};
  std::string text = format_numeric(value, rule, field);
  if (width < 0) {
    text.erase(0, text.find_first_not_of(' '));
    text.push_back('\0');
  }
  // For a positive width the text is exactly `field` characters with no NUL, so the buffer is not
  // a C string then.
  std::memcpy(buffer, text.data(), text.size());
}

int utf8_length(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `out` is assigned only at the end, so a refused text leaves the caller's rule as it was.
DataSetStatus parse_format(std::string_view text, FormatRule& out) {
  const auto bad = [&] { return data_set_error(DataSetMessage::kBadFormat, {std::string(text)}); };
  std::string upper;
  for (char c : text) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  std::string_view s = upper;
  if (s.empty() || s.back() != '.' ) {
    // "w.d" has its point inside; a trailing point is required otherwise.
    if (s.find('.') == std::string_view::npos) return bad();
  }
  FormatRule rule;
  if (s.starts_with("$")) {
    rule.kind = FormatKind::kCharacter;
    s.remove_prefix(1);
  } else if (s.starts_with("BEST")) {
    rule.kind = FormatKind::kBest;
    s.remove_prefix(4);
  } else {
    rule.kind = FormatKind::kFixed;
    if (s.starts_with("F")) s.remove_prefix(1);
  }
  const auto point = s.find('.');
  if (point == std::string_view::npos) return bad();
  const std::string_view w = s.substr(0, point);
  const std::string_view d = s.substr(point + 1);
  auto read_int = [](std::string_view t, int& v) {
    // An absent number is accepted and leaves the 0 set by the caller, which is how "BEST." and
    // "8." pass.
    if (t.empty()) return true;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // All characters must be used, so "8.2." fails because its decimals part reads "2.".
    return ec == std::errc() && p == t.data() + t.size();
  };
  int width = 0;
  int decimals = 0;
  if (!read_int(w, width) || !read_int(d, decimals)) return bad();
  if (width < 0 || width > kMaxFormatWidth || decimals < 0) return bad();
  if (rule.kind != FormatKind::kFixed && !d.empty()) return bad();
  // The point takes a place of its own, so "8.7" is accepted and "8.8" refused.
  if (rule.kind == FormatKind::kFixed && (width == 0 || decimals >= width)) return bad();
  if (rule.kind == FormatKind::kBest && width == 0) width = kDefaultNumericWidth;
  rule.width = width;
  rule.decimals = decimals;
  out = rule;
  return {};
}

// Zero decimals are left out, giving "8." rather than "8.0"; parse_format reads that back as the
// same rule. A character format without a width stays "$.".
std::string format_text(const FormatRule& rule) {
  switch (rule.kind) {
    case FormatKind::kBest: return "BEST" + std::to_string(rule.width) + ".";
    case FormatKind::kFixed: return std::to_string(rule.width) + "." + (rule.decimals ? std::to_string(rule.decimals) : "");
    case FormatKind::kCharacter: return "$" + (rule.width ? std::to_string(rule.width) : std::string()) + ".";
    case FormatKind::kNone: break;
  }
  return {};
}

}  // namespace qor::host::dataset
