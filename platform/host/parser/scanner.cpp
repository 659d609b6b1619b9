// Statement scanner: names, name literals ('x'n), quoted strings, integers, numbers,
// date/time/datetime constants ('1jan2020'd, '9:30't, '1jan2020:9:30'dt), missing values
// (. ._ .A-.Z), compound names (a.b), format names (best12. $char8.), punctuation, ";".
// Comments /* */ and statement comments beginning with "*" are skipped.
#include "qor/host/parser/scanner.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "qor/abi/parser.h"
#include "qor/host/program_characters.h"

namespace qor::host {
namespace {

using namespace qor::abi;

// Turns statement text into tokens on demand. Each call to next() runs scan_token, which skips
// blanks and comments, notes the start position and lets the first character choose the scanner
// for numbers, dots, quotes or words. The position moves through advance(), which keeps line and
// column in step with it. Constants become numbers during scanning: dates as days from 1960, times
// as seconds. In raw mode the text inside parentheses is not split into tokens but kept whole
// until take_raw_text() collects it.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// The casts matter: the ctype functions are undefined for negative values, and bytes above 127 are
// negative where char is signed.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Punctuation of the keyword table and its symbol numbers (entries 19 to 28 plus "|").
int punctuation_symbol(char c) {
  switch (c) {
    case '(': return 20;
    case ')': return 21;
    case '*': return 22;
    case '+': return 23;
    case ',': return 24;
    case '-': return 25;
    case '/': return 26;
    case ':': return 27;
    case '=': return 28;
    case '@': return 29;
    case '|': return 392;
    default: return 0;
  }
}

// Days from 1960-01-01 to y-m-d (proleptic Gregorian).
long days_since_1960(int y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end and month lengths follow one
  // formula. The constant 719468 cancels out, because the same function is applied to 1960-01-01
  // and subtracted.
  auto days_from_civil = [](long yy, unsigned mm, unsigned dd) {
    yy -= mm <= 2;
    long era = (yy >= 0 ? yy : yy - 399) / 400;
    unsigned yoe = static_cast<unsigned>(yy - era * 400);
    unsigned doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
  };
  return days_from_civil(y, m, d) - days_from_civil(1960, 1, 1);
}

bool parse_date(std::string_view s, double& out) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t i = 0;
  int day = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < 2) {
    day = day * 10 + (s[i++] - '0');
    ++digits;
  }
  // The length test also keeps the month comparison below from reading past the end. A day is
  // required, and no blanks are skipped, so '1 jan 2020' fails here or at the month.
  if (digits == 0 || i + 3 > s.size()) return false;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    bool eq = true;
    for (int k = 0; k < 3; ++k)
      if (std::toupper(static_cast<unsigned char>(s[i + k])) != kMonths[m][k]) eq = false;
    if (eq) month = m + 1;
  }
  if (month == 0) return false;
  i += 3;
  std::string_view ys = s.substr(i);
  if (ys.size() != 2 && ys.size() != 4) return false;
  int year = 0;
  for (char c : ys) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    year = year * 10 + (c - '0');
  }
  // Two-digit years cover 1960 to 2059: 59 becomes 2059 and 60 becomes 1960.
  if (ys.size() == 2) year += year < 60 ? 2000 : 1900;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days in February, so the last test turns that day away in common years,
  // 1900 for example.
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  out = static_cast<double>(days_since_1960(year, month, day));
  return true;
}

bool parse_time(std::string_view s, double& out) {
  double parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  for (;;) {
    if (n == 3) return false;  // at most hours, minutes and seconds
    size_t j = s.find(':', i);
    // strtod needs a terminated string, hence the copy of each part instead of a pointer into the
    // view.
    std::string ps(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    // Requiring a leading digit shuts out empty parts ('9:'), signs, blanks and words such as
    // "inf" that strtod would accept.
    if (ps.empty() || !std::isdigit(static_cast<unsigned char>(ps[0]))) return false;
    char* end = nullptr;
    parts[n++] = std::strtod(ps.c_str(), &end);
    if (*end != '\0' || !std::isfinite(parts[n - 1])) return false;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (n < 2) return false;
  // Parts are weighted without a limit of 59, so '9:30' gives 34200 and '1:90' gives 9000.
  out = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return true;
}

}  // namespace

double host_missing_of_kind(int kind) {
  // The result is a NaN whose bits 40 to 47 carry the kind. Kind 209 (0xd1) gives
  // 0xffffd10000000000, so std::isnan holds for it while the kind stays readable in the bits.
  return std::bit_cast<double>(0xffff000000000000ULL | (static_cast<uint64_t>(kind & 0xff) << 40));
}

void Scanner::advance() {
  if (pos_ < text_.size() && text_[pos_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++pos_;
}

void Scanner::skip_blanks_and_comments() {
  for (;;) {
    // The length is in bytes, and they are stepped over singly so that advance() sees each
    // newline.
    for (std::size_t blank = blank_length(text_, pos_); blank > 0; blank = blank_length(text_, pos_)) {
      while (blank-- > 0) advance();
    }
    if (peek() == '/' && peek(1) == '*') {
      advance();
      advance();
      while (pos_ < text_.size() && !(peek() == '*' && peek(1) == '/')) advance();
      // A comment that is not closed runs to the end of the text without an error.
      if (pos_ < text_.size()) {
        advance();
        advance();
      }
      continue;
    }
    return;
  }
}

void Scanner::set_mode(int mode) {
  // The "(" that opens data-set options is usually the look-ahead already scanned.
  if (mode == 18) {
    raw_mode_ = true;
    // If the last token handed out was "(", its text has not been read yet, so the capture is
    // armed here. A "(" scanned later arms it in scan_token.
    if (last_symbol_ == 20) raw_pending_ = true;
  }
  if (mode == 118) raw_mode_ = false;
}

std::string Scanner::take_raw_text() {
  std::string out;
  out.swap(raw_text_);
  return out;
}

void Scanner::skip_statement() {
  raw_pending_ = false;
  raw_mode_ = false;
  while (pos_ < text_.size()) {
    char c = peek();
    if (c == ';') {
      advance();
      return;
    }
    if (c == '\'' || c == '"') {
      char q = c;
      advance();
      while (pos_ < text_.size() && peek() != q) advance();
    }
    // Steps over the current character or the closing quote. The test is needed because an
    // unclosed quote has already used up the text.
    if (pos_ < text_.size()) advance();
  }
}

// Captures the text after a "(" up to the matching ")" (quotes respected), leaving the
// scanner on that ")".
bool Scanner::capture_raw_options(std::string& error) {
  // Expects the position just after the opening "(". For "(where=(x>1))" depth goes to 1 and back
  // to 0, and the final ")" ends the capture with "where=(x>1)". A ";" outside quotes ends it as
  // an error.
  size_t start = pos_;
  int depth = 0;
  while (pos_ < text_.size()) {
    char c = peek();
    if (c == '\'' || c == '"') {
      char q = c;
      advance();
      while (pos_ < text_.size() && peek() != q) advance();
      if (pos_ >= text_.size()) break;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) {
        raw_text_.assign(text_.substr(start, pos_ - start));
        return true;
      }
      --depth;
    } else if (c == ';') {
      break;
    }
    advance();
  }
  error = "The data set options in parentheses are not closed by \")\".";
  return false;
}

ScannedToken Scanner::next() {
  ScannedToken t = scan_token();
  // Remembered for set_mode(), which has to know whether the parser already holds a "(". Tokens
  // that are not symbols count as 0.
  last_symbol_ = t.kind == ScannedToken::kSymbol ? t.symbol : 0;
  return t;
}

ScannedToken Scanner::scan_token() {
  ScannedToken t;
  if (raw_pending_) {
    // Cleared before the capture, so a failure is reported once and the next call scans normally.
    // After success the scanner stands on ")", which becomes this call's token.
    raw_pending_ = false;
    std::string error;
    if (!capture_raw_options(error)) {
      t.kind = ScannedToken::kError;
      t.text = error;
      t.line = line_;
      t.column = column_;
      return t;
    }
  }
  skip_blanks_and_comments();
  t.line = line_;
  t.column = column_;
  t.offset = pos_;
  if (pos_ >= text_.size()) return t;
  char c = peek();
  // Set once for the scanners below, which change the kind only to report an error.
  t.kind = ScannedToken::kSymbol;
  if (c == ';') {
    advance();
    t.symbol = kTokEndStatement;
    t.text = ";";
    return t;
  }
  // Numbers are tested before dots so that ".5" is a number, while a dot without a digit goes on
  // to scan_dot.
  if (std::isdigit(static_cast<unsigned char>(c)) ||
      (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
    return scan_number(t);
  }
  if (c == '.') return scan_dot(t);
  if (c == '\'' || c == '"') return scan_quoted(t);
  if (is_name_start(c) || c == '$') return scan_word(t);
  if (int sym = punctuation_symbol(c)) {
    advance();
    t.symbol = sym;
    t.text = std::string(1, c);
    if (c == '(' && raw_mode_) raw_pending_ = true;
    return t;
  }
  // A character the language has no use for: the token is the whole character (every byte
  // of a UTF-8 sequence), which the parser names.
  t.kind = ScannedToken::kError;
  t.bad_character = true;
  // At least one byte is taken; with a length of zero the next call would stop at the same
  // character again.
  const std::size_t length = std::max<std::size_t>(utf8_sequence_length(text_, pos_), 1);
  t.text.assign(text_.substr(pos_, length));
  for (std::size_t k = 0; k < length; ++k) advance();
  return t;
}

ScannedToken Scanner::scan_number(ScannedToken t) {
  size_t start = pos_;
  bool integral = true;
  while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
  // A dot before a letter or underscore is left for the next token: "12.a" yields the integer 12
  // first, whereas "12." is a number.
  if (peek() == '.' && !is_name_start(peek(1))) {
    integral = false;
    advance();
    while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
  }
  // The exponent counts only when a digit follows it. In "2e" the letter is left over, and the
  // check below reports the whole run as a bad number.
  if ((peek() == 'e' || peek() == 'E') &&
      (std::isdigit(static_cast<unsigned char>(peek(1))) ||
       ((peek(1) == '+' || peek(1) == '-') && std::isdigit(static_cast<unsigned char>(peek(2)))))) {
    integral = false;
    advance();
    if (peek() == '+' || peek() == '-') advance();
    while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
  }
  t.text.assign(text_.substr(start, pos_ - start));
  if (is_name_char(peek())) {
    while (is_name_char(peek())) advance();
    t.kind = ScannedToken::kError;
    t.text = "\"" + std::string(text_.substr(start, pos_ - start)) + "\" is not a valid number.";
    return t;
  }
  t.value = std::strtod(t.text.c_str(), nullptr);
  if (!std::isfinite(t.value)) {
    t.kind = ScannedToken::kError;
    t.text = "The number " + t.text + " is too large.";
    return t;
  }
  t.symbol = integral ? kTokInteger : kTokNumber;
  return t;
}

// "." "._" ".A" ... ".Z" are missing values.
ScannedToken Scanner::scan_dot(ScannedToken t) {
  advance();
  char c = peek();
  if ((std::isalpha(static_cast<unsigned char>(c)) || c == '_') && !is_name_char(peek(1))) {
    advance();
    t.text = std::string(".") + c;
    // "._" has kind 210, and letters count down from 190 for .A to 165 for .Z. In ".ab" a second
    // name character follows, so a plain "." is returned and "ab" is scanned next.
    int kind = c == '_' ? 210 : 190 - (std::toupper(static_cast<unsigned char>(c)) - 'A');
    t.value = host_missing_of_kind(kind);
  } else {
    t.text = ".";
    t.value = host_missing_of_kind(209);
  }
  t.symbol = kTokMissing;
  return t;
}

ScannedToken Scanner::scan_word(ScannedToken t) {
  size_t start = pos_;
  if (peek() == '$') advance();
  while (is_name_char(peek())) advance();
  bool format_like = text_[start] == '$';
  // name.name is a compound name; name. or name12. (and $name.) a format name.
  if (peek() == '.') {
    // The character after the dot decides: "a.b" is compound, "best12." and "a.5" are formats. A
    // leading "$" rules out a compound name.
    if (is_name_start(peek(1)) && !format_like) {
      advance();
      while (is_name_char(peek())) advance();
      while (peek() == '.' && is_name_start(peek(1))) {
        advance();
        while (is_name_char(peek())) advance();
      }
      t.symbol = kTokCompound;
    } else {
      advance();
      while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
      t.symbol = kTokFormat;
    }
  } else if (format_like) {
    t.kind = ScannedToken::kError;
    t.text = "\"" + std::string(text_.substr(start, pos_ - start)) + "\" is not a valid name.";
    return t;
  } else {
    t.symbol = kTokName;
  }
  t.text.assign(text_.substr(start, pos_ - start));
  return t;
}

ScannedToken Scanner::scan_quoted(ScannedToken t) {
  char q = peek();
  advance();
  std::string content;
  for (;;) {
    if (pos_ >= text_.size()) {
      t.kind = ScannedToken::kError;
      t.text = "A quoted string is not closed.";
      return t;
    }
    char c = peek();
    advance();
    if (c == q) {
      if (peek() == q) {  // a doubled quote stands for one
        content.push_back(q);
        advance();
        continue;
      }
      break;
    }
    content.push_back(c);
  }
  // A suffix right after the closing quote makes a name literal or a constant.
  // The suffix is N, D, T or DT not followed by further name characters.
  std::string suffix;
  size_t n = 0;
  // Up to three letters are looked at without moving, one more than the longest suffix, so a
  // longer word cannot match.
  while (n < 3 && std::isalpha(static_cast<unsigned char>(peek(n)))) {
    suffix.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(peek(n)))));
    ++n;
  }
  // In 'x'n1 the digit after the letter means there is no suffix: the string is returned as quoted
  // text and n1 becomes a token of its own.
  if ((suffix == "N" || suffix == "D" || suffix == "T" || suffix == "DT") && !is_name_char(peek(n))) {
    for (size_t k = 0; k < n; ++k) advance();
  } else {
    suffix.clear();
  }
  t.text = content;
  if (suffix.empty()) {
    t.symbol = kTokQuoted;
    return t;
  }
  bool ok = false;
  if (suffix == "N") {
    t.symbol = kTokNameLiteral;
    ok = !content.empty();
  } else if (suffix == "D") {
    t.symbol = kTokDate;
    ok = parse_date(content, t.value);
  } else if (suffix == "T") {
    t.symbol = kTokTime;
    ok = parse_time(content, t.value);
  } else if (suffix == "DT") {
    t.symbol = kTokDateTime;
    size_t colon = content.find(':');
    double day = 0, secs = 0;
    // The first colon parts date from time: '1jan2020:9:30' is day 21915 and 34200 seconds, giving
    // 1893490200.
    ok = colon != std::string::npos && parse_date(content.substr(0, colon), day) &&
         parse_time(content.substr(colon + 1), secs);
    t.value = day * 86400 + secs;
  }
  if (!ok) {
    t.kind = ScannedToken::kError;
    t.text = "'" + content + "'" + suffix + " is not a valid constant.";
  }
  return t;
}

}  // namespace qor::host
