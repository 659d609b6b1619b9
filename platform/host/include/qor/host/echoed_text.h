// User text (a name, a value, a path, a word of the program) as the host and the runner echo it
// in a message: control characters become escapes (\n, \r, \t, \xHH), so that no input can
// start a log line of its own, and a text longer than kEchoedTextLimit bytes is cut there
// (at a character boundary) and ends in "...". Header-only: the runner's splitter uses it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::host {

inline constexpr std::size_t kEchoedTextLimit = 256;  // bytes of a text kept in a message

// Writes every control character (0x00-0x1F and 0x7F) of `text` as an escape; other bytes,
// UTF-8 sequences included, stay as they are. Applying it twice changes nothing more.
inline std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// `text` cut to kEchoedTextLimit bytes (never inside a UTF-8 sequence; "..." marks the cut),
// then with its control characters escaped.
inline std::string echoed_text(std::string_view text) {
  if (text.size() > kEchoedTextLimit) {
    std::size_t keep = kEchoedTextLimit;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return escape_control_characters(text.substr(0, keep)) + "...";
  }
  return escape_control_characters(text);
}

}  // namespace qor::host
