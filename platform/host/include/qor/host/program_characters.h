// The characters of a program as the runner's splitter and the statement scanner read them:
// which count as blanks between words, and how a message names a character that cannot stand
// where it stands. Header-only: the runner's splitter uses it too.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "qor/host/echoed_text.h"
#include "qor/host/utf8_text.h"

namespace qor::host {

// Length of the blank at text[i], or 0 when none starts there. Blanks are ASCII white space
// and three characters that text pasted from web pages and word processors carries: the
// no-break space U+00A0, the zero-width space U+200B and the byte-order mark U+FEFF.
inline std::size_t blank_length(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (std::isspace(static_cast<unsigned char>(text[i]))) return 1;
  for (std::string_view blank : {std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\x8B"),
                                 std::string_view("\xEF\xBB\xBF")}) {
    if (text.substr(i, blank.size()) == blank) return blank.size();
  }
  return 0;
}

// The character that starts at text[i]: its bytes, and its code point, or -1 for a byte
// that starts no well-formed UTF-8 character.
struct ProgramCharacter {
  std::string_view bytes;
  long code_point = -1;
};

inline ProgramCharacter character_at(std::string_view text, std::size_t i) {
  const std::size_t length = i < text.size() ? utf8_sequence_length(text, i) : 0;
  if (length == 0) return {text.substr(i, 1), -1};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  long code = 0;
  switch (length) {
    case 1: code = byte(0); break;
    case 2: code = byte(0) & 0x1F; break;
    case 3: code = byte(0) & 0x0F; break;
    default: code = byte(0) & 0x07; break;
  }
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
  return {text.substr(i, length), code};
}

// Characters from `from` to `to` (a byte that starts no UTF-8 character counts as one).
inline int characters_between(std::string_view text, std::size_t from, std::size_t to) {
  int count = 0;
  for (std::size_t i = from; i < to && i < text.size(); ++count) {
    const std::size_t length = utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return count;
}

// How a message names the character: "#" (U+0023), a control character by its escape
// ("\x01" (U+0001)), a byte that starts no UTF-8 character by its value.
inline std::string described_character(const ProgramCharacter& c) {
  char code[32];
  if (c.code_point < 0) {
    std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(c.bytes.empty() ? 0 : c.bytes[0]));
    return "The byte " + std::string(code) + ", which starts no UTF-8 character,";
  }
  std::snprintf(code, sizeof code, "U+%04lX", c.code_point);
  return "The character \"" + escape_control_characters(c.bytes) + "\" (" + code + ")";
}

// What to write instead of the character at text[i], as the end of a sentence (": ..."), or
// empty: an ASCII quote for a typographic one, an ASCII hyphen-minus for a minus sign or a
// dash, a comment as the language writes it for R's # and for //, and UTF-8 text for a byte
// that is not.
inline std::string character_fix(std::string_view text, std::size_t i) {
  const ProgramCharacter c = character_at(text, i);
  switch (c.code_point) {
    case -1:
      return ": a program is read as UTF-8 text, so save the file in that encoding";
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
      return ": use a straight quote ' or \"";
    case 0x2212:
    case 0x2013:
    case 0x2014:
      return ": use an ASCII hyphen-minus -";
    case '#':
      return ": comments are written /* ... */ or * ... ; here";
    case '/':
      return text.substr(i, 2) == "//" ? ": comments are written /* ... */ or * ... ; here" : std::string();
    default:
      return {};
  }
}

}  // namespace qor::host
