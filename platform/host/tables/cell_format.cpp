// Display formats of table cells and the texts of special missing values. Pure
// functions over one value; the renderers call them once per visible cell.
#include "qor/host/tables/cell_format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qor::tables {
namespace {

constexpr int kByteDot = 209;
constexpr int kByteUnderscore = 210;
// Letter codes run downward from A: B is 189, and Z is 190 - 25 = 165. The functions below rely on
// this to turn a byte back into a letter.
constexpr int kByteA = 190;
constexpr int kByteZ = 165;
constexpr int kMaxWidth = 200;    // widest format accepted
constexpr int kMaxDecimals = 30;  // most decimals or significant digits accepted

// Takes bits 40 to 47, the third byte from the top. The result names a missing value only when
// `value` is a NaN; in an ordinary number these are just mantissa bits.
int missing_byte(double value) {
  return static_cast<int>((std::bit_cast<std::uint64_t>(value) >> 40) & 0xff);
}

// The three printf conversions the formats use.
enum class Conversion { kFixed, kGeneral, kExponent };  // "%.*f", "%.*g", "%.*E"

std::string print_with_printf(Conversion conversion, int precision, double value) {
  const char* format = conversion == Conversion::kFixed ? "%.*f" : conversion == Conversion::kGeneral ? "%.*g" : "%.*E";
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, format, precision, value);
  if (length < 0) return "*";
  // snprintf returns the length the full text needs, even when it cut the text. A length equal to
  // the buffer size is also a cut, because the terminator needs a place.
  if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, precision, value);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The text printf writes for a finite value, by std::to_chars, which writes the same in the C
// locale at a fraction of the cost (a listing formats every cell, often at several precisions).
std::string print_number(Conversion conversion, int precision, double value) {
  if (!std::isfinite(value)) return print_with_printf(conversion, precision, value);
  const std::chars_format format = conversion == Conversion::kFixed     ? std::chars_format::fixed
                                   : conversion == Conversion::kGeneral ? std::chars_format::general
                                                                        : std::chars_format::scientific;
  // The largest double has 309 digits before the point, so with a sign, a point and 30 decimals it
  // takes 341 characters. A text that does not fit makes to_chars report an error, and printf
  // takes over.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  if (error != std::errc()) return print_with_printf(conversion, precision, value);
  std::string text(buffer, end);
  if (conversion == Conversion::kExponent) {
    for (char& c : text) c = c == 'e' ? 'E' : c;
  }
  return text;
}

// "1.5e-07" -> "1.5E-7": upper-case exponent without plus sign or leading zeros.
std::string tidy_exponent(std::string text) {
  auto e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  // atoi accepts the sign and the leading zeros, so "+06" becomes 6 and "-07" becomes -7.
  int exponent = std::atoi(text.c_str() + e + 1);
  return mantissa + "E" + std::to_string(exponent);
}

// Drops the leading zero of "0.x" or "-0.x".
std::string drop_leading_zero(const std::string& text) {
  // rfind with position 0 tests only the start of the text. "0.5" becomes ".5" and "-0.5" becomes
  // "-.5", while a plain "0" stays.
  if (text.rfind("0.", 0) == 0) return text.substr(1);
  if (text.rfind("-0.", 0) == 0) return "-" + text.substr(2);
  return text;
}

std::string stars(int width) { return std::string(static_cast<size_t>(width > 0 ? width : 1), '*'); }

std::string format_best(double value, int width) {
  if (value == 0) return "0";
  // Below 1e15 a whole number has at most 15 digits and prints exactly. One too wide goes on to
  // the loops: 1234567 in five places ends as 1.2E6.
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15) {
    std::string integer = print_number(Conversion::kFixed, 0, value);
    if (static_cast<int>(integer.size()) <= width) return integer;
  }
  // A number below 1 keeps its leading zero, at one digit less, so that the numbers of a
  // column share one style (0.5564641531 beside 0.0199496727, not .55646415309); where the
  // zeros after the point would cost digits, the number takes the exponent form at the same
  // digits (1.2E-4 in six places, not 0.0001). The zero goes only when nothing else fits.
  for (int precision = std::min(width, 15); precision >= 1; --precision) {
    std::string text = tidy_exponent(print_number(Conversion::kGeneral, precision, value));
    if (static_cast<int>(text.size()) <= width) return text;
    if (std::fabs(value) < 1) {
      // The exponent form counts digits after the point, so precision - 1 keeps the same number of
      // significant digits as the general form above.
      text = tidy_exponent(print_number(Conversion::kExponent, precision - 1, value));
      if (static_cast<int>(text.size()) <= width) return text;
    }
  }
  // Reached when not even one digit fitted with its leading zero: 0.5 in two places fails above as
  // "0.5" and "5E-1" and fits here as ".5".
  for (int precision = std::min(width, 15); precision >= 1; --precision) {
    std::string text = drop_leading_zero(tidy_exponent(print_number(Conversion::kGeneral, precision, value)));
    if (static_cast<int>(text.size()) <= width) return text;
  }
  return stars(width);
}

std::string format_significant(double value, int width, int digits) {
  if (digits < 1) digits = 1;
  // Zero has no logarithm, so it is handled before log10. Three digits in eight places give
  // "0.00"; width - 2 leaves room for "0." in narrow columns.
  if (value == 0) return print_number(Conversion::kFixed, std::min(digits - 1, std::max(width - 2, 0)), 0.0);
  // The power of ten of the first digit sets the decimals. With four digits, 123.4 has magnitude 2
  // and gets 1 decimal, while 0.0123 has magnitude -2 and gets 5, printing 0.01230.
  int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  int decimals = digits - 1 - magnitude;
  // A number with more integer digits than asked for keeps them all: 123456 at three digits prints
  // in full if it fits.
  if (decimals < 0) decimals = 0;
  std::string fixed = print_number(Conversion::kFixed, decimals, value);
  // Values below 1e-4 take the exponent form even where the fixed text would fit, as 0.00002 with
  // magnitude -5 does.
  if (static_cast<int>(fixed.size()) <= width && magnitude >= -4) return fixed;
  std::string scientific = tidy_exponent(print_number(Conversion::kExponent, digits - 1, value));
  if (static_cast<int>(scientific.size()) <= width) return scientific;
  return format_best(value, width);
}

std::string format_fixed(double value, int width, int decimals) {
  std::string text = print_number(Conversion::kFixed, decimals, value);
  if (static_cast<int>(text.size()) <= width) return text;
  // Too wide a text gives up decimals before it becomes stars: 12345.678 in seven places with two
  // decimals needs eight, so it prints as 12345.7.
  return format_best(value, width);
}

std::string format_pvalue(double value, int width, int decimals) {
  if (decimals < 1) decimals = 4;
  double floor_value = std::pow(10.0, -decimals);
  // A value that would round toward zero shows as a bound: with four decimals 0.00003 gives
  // "<.0001", three zeros and a 1. This text is not checked against the width.
  if (value < floor_value) return "<." + std::string(static_cast<size_t>(decimals - 1), '0') + "1";
  return format_fixed(value, width, decimals);
}

// Reads at most four digits, so the value stays at or below 9999 and cannot overflow; a fifth
// digit is left at `pos`. Without any digit it returns false and leaves `out` unchanged.
bool read_int(std::string_view text, size_t& pos, int& out) {
  size_t start = pos;
  int value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return false;
  out = value;
  return true;
}

}  // namespace

// Reads an optional upper-case keyword, a width and optional decimals: "8.3" is fixed with width 8
// and 3 decimals. Anything malformed or out of range yields a default DisplayFormat, never a
// partly filled one.
DisplayFormat parse_format(std::string_view text) {
  DisplayFormat format;
  size_t pos = 0;
  if (text.rfind("BEST", 0) == 0) {
    format.kind = FormatKind::kBest;
    pos = 4;
  } else if (text.rfind("PVALUE", 0) == 0) {
    format.kind = FormatKind::kPValue;
    format.decimals = 4;
    pos = 6;
  } else if (text.rfind("D", 0) == 0) {
    format.kind = FormatKind::kSignificant;
    format.decimals = 6;
    pos = 1;
  } else if (text.rfind("$", 0) == 0) {
    format.kind = FormatKind::kChar;
    pos = 1;
  } else {
    format.kind = FormatKind::kFixed;
  }
  int width = 0;
  if (!read_int(text, pos, width) || width < 1 || width > kMaxWidth) return DisplayFormat{};
  format.width = width;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int decimals = 0;
    // The point may stand without digits, and the decimals set with the kind then remain:
    // "PVALUE6." keeps 4.
    if (read_int(text, pos, decimals)) format.decimals = decimals;
    if (decimals > kMaxDecimals) return DisplayFormat{};
  }
  // Text left over after the format rejects all of it, even when the part before was valid.
  if (pos != text.size()) return DisplayFormat{};
  return format;
}

std::string missing_display_text(double value, bool in_class_cell) {
  // True infinities are not NaNs and carry no letter byte, so they are recognized by value before
  // the byte is read.
  if (value == INFINITY) return "Infty";
  if (value == -INFINITY) return "-Infty";
  int byte = missing_byte(value);
  if (byte == kByteUnderscore) return in_class_cell ? "" : "_";
  if (byte == kByteA) return "Avg";
  // The tests for A, I (182) and M (178) must precede the letter range, which includes them and
  // would print the bare letter.
  if (byte == kByteA - ('I' - 'A')) return "Infty";
  if (byte == kByteA - ('M' - 'A')) return "-Infty";
  if (byte <= kByteA && byte >= kByteZ) return std::string(1, static_cast<char>('A' + (kByteA - byte)));
  return ".";
}

std::string missing_code(double value) {
  if (value == INFINITY) return ".I";
  if (value == -INFINITY) return ".M";
  int byte = missing_byte(value);
  if (byte == kByteUnderscore) return "._";
  if (byte <= kByteA && byte >= kByteZ) return std::string(".") + static_cast<char>('A' + (kByteA - byte));
  (void)kByteDot;
  return ".";
}

std::string format_number(double value, const DisplayFormat& format, bool in_class_cell) {
  // Must come before the switch: the formatters expect finite values, and format_significant would
  // convert the logarithm of a NaN or an infinity to int.
  if (std::isnan(value) || std::isinf(value)) return missing_display_text(value, in_class_cell);
  switch (format.kind) {
    case FormatKind::kBest: return format_best(value, format.width);
    case FormatKind::kSignificant: return format_significant(value, format.width, format.decimals);
    case FormatKind::kPValue: return format_pvalue(value, format.width, format.decimals);
    case FormatKind::kFixed: return format_fixed(value, format.width, format.decimals);
    case FormatKind::kChar: return format_best(value, format.width);
  }
  return format_best(value, format.width);
}

// Text is returned as it is, without regard to the column's format or width. The format is parsed
// anew for each numeric cell, and a cell of another type gives an empty text.
std::string format_cell(const TableCell& cell, const DocColumn& column) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&cell)) {
    // A converted integer is never missing or infinite, so the class-cell flag would make no
    // difference here.
    return format_number(static_cast<double>(*integer), parse_format(column.format));
  }
  if (const auto* number = std::get_if<double>(&cell)) {
    return format_number(*number, parse_format(column.format), column.class_values);
  }
  return "";
}

}  // namespace qor::tables
