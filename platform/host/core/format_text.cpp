// printf-style formatting with the host's directives. Conversions d i u o x X c s f F e E g G
// a A p with flags, width, precision and length modifiers as in C; "%*s" takes a length and a
// text and writes at most that many bytes of it (the text need not end in a NUL); "%Nz" writes
// N blanks (indent); "%n" is a new line (never the C store-count). Unknown conversions are
// copied as they stand. Arguments are read only as the format asks; user text is never a format.
// In a message (TextUse::kMessage) every "%s" text is echoed: cut to a stated length, its
// control characters escaped (qor/host/echoed_text.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "qor/host/echoed_text.h"
#include "runtime_internal.h"

namespace {

enum class Length { none, hh, h, l, ll, j, t, L };

struct Conversion {
  std::string flags;
  int width = -1;
  bool width_star = false;
  int precision = -1;
  Length length = Length::none;
  char conversion = 0;
};

template <typename T>
void append_formatted(std::string& out, const std::string& directive, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

std::string c_directive(const Conversion& s, const char* length) {
  std::string directive = "%" + s.flags;
  if (s.width >= 0) directive += std::to_string(s.width);
  if (s.precision >= 0) directive += "." + std::to_string(s.precision);
  directive += length;
  directive += s.conversion;
  return directive;
}

void append_text(std::string& out, const Conversion& s, const char* text, TextUse use) {
  if (s.width_star) {
    // (length, text): at most `length` bytes, blank-padded to `length`.
    int length = s.width;
    if (length < 0) length = 0;
    std::size_t n = text != nullptr ? strnlen(text, static_cast<std::size_t>(length)) : 0;
    if (text != nullptr) out.append(text, n);
    out.append(static_cast<std::size_t>(length) - n, ' ');
    return;
  }
  if (text == nullptr) text = "(null)";
  std::size_t n = s.precision >= 0 ? strnlen(text, static_cast<std::size_t>(s.precision)) : std::strlen(text);
  std::string echoed;
  if (use == TextUse::kMessage) {
    echoed = qor::host::echoed_text(std::string_view(text, n));
    text = echoed.c_str();
    n = echoed.size();
  }
  std::size_t pad = s.width > 0 && static_cast<std::size_t>(s.width) > n ? s.width - n : 0;
  bool left = s.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, ' ');
  out.append(text, n);
  if (left) out.append(pad, ' ');
}

void append_integer(std::string& out, const Conversion& s, va_list& args) {
  bool is_signed = s.conversion == 'd' || s.conversion == 'i';
  switch (s.length) {
    case Length::l:
      if (is_signed) append_formatted(out, c_directive(s, "l"), va_arg(args, long));
      else append_formatted(out, c_directive(s, "l"), va_arg(args, unsigned long));
      break;
    case Length::ll:
    case Length::j:
    case Length::t:
      if (is_signed) append_formatted(out, c_directive(s, "ll"), va_arg(args, long long));
      else append_formatted(out, c_directive(s, "ll"), va_arg(args, unsigned long long));
      break;
    default:
      if (is_signed) append_formatted(out, c_directive(s, ""), va_arg(args, int));
      else append_formatted(out, c_directive(s, ""), va_arg(args, unsigned));
      break;
  }
}

}  // namespace

std::string format_host_text(const char* format, va_list args_in, TextUse use) {
  std::string out;
  if (format == nullptr) return out;
  va_list args;
  va_copy(args, args_in);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    Conversion s;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) s.flags.push_back(*p++);
    if (*p == '*') {
      s.width_star = true;
      s.width = va_arg(args, int);
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      s.width = 0;
      while (*p >= '0' && *p <= '9' && s.width < 100000) s.width = s.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        s.precision = va_arg(args, int);
        ++p;
      } else {
        s.precision = 0;
        while (*p >= '0' && *p <= '9' && s.precision < 100000) s.precision = s.precision * 10 + (*p++ - '0');
      }
    }
    if (p[0] == 'h' && p[1] == 'h') { s.length = Length::hh; p += 2; }
    else if (p[0] == 'l' && p[1] == 'l') { s.length = Length::ll; p += 2; }
    else if (*p == 'h') { s.length = Length::h; ++p; }
    else if (*p == 'l') { s.length = Length::l; ++p; }
    else if (*p == 'j') { s.length = Length::j; ++p; }
    else if (*p == 't') { s.length = Length::t; ++p; }
    else if (*p == 'L') { s.length = Length::L; ++p; }
    s.conversion = *p;
    if (s.conversion == '\0') {
      out.append(start);
      break;
    }
    ++p;
    switch (s.conversion) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        if (s.width_star) s.width = s.width < 0 ? 0 : s.width;
        append_integer(out, s, args);
        break;
      case 'c':
        append_formatted(out, c_directive(s, ""), va_arg(args, int));
        break;
      case 's':
        append_text(out, s, va_arg(args, const char*), use);
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (s.length == Length::L) append_formatted(out, c_directive(s, "L"), va_arg(args, long double));
        else append_formatted(out, c_directive(s, ""), va_arg(args, double));
        break;
      case 'p':
        append_formatted(out, c_directive(s, ""), va_arg(args, void*));
        break;
      case 'z':
        out.append(s.width > 0 ? static_cast<std::size_t>(s.width) : 0, ' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      default:
        out.append(start, p);
        break;
    }
  }
  va_end(args);
  return out;
}
