// A small JSON reader for the side file: objects, strings, integers; nothing else is needed.

#include "dataset/schema_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "dataset/data_set_names.h"

namespace qor::host::dataset {

namespace {

// Walks the text once from front to back. A method that fails on bad input sets `error` and
// returns false, and the parsers then stop at once, so the message describes the first problem.
// Only a view of the text is held, so the text must outlive the cursor.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  std::string error;

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) ++pos_;
  }
  // A miss is not an error: the caller uses it to test for an optional character such as a comma
  // or a closing brace. Spaces before it are skipped even then.
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool expect(char c) {
    if (take(c)) return true;
    error = std::string("expected '") + c + "' at offset " + std::to_string(pos_);
    return false;
  }
  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }
  bool peek_is(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // Decodes the escapes into `out`, which may hold part of the string when false is returned. The
  // position ends just after the closing quote.
  bool read_string(std::string& out) {
    if (!expect('"')) return false;
    out.clear();
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\0') return refuse_nul_byte(pos_ - 1);
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (pos_ >= text_.size()) break;
      c = text_[pos_++];
      switch (c) {
        case '"': case '\\': case '/': out += c; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) break;
          unsigned code = 0;
          const char* hex = text_.data() + pos_;
          // All four characters must be hexadecimal digits: for "12g4" the conversion stops at the
          // g, so the end pointer shows the mistake although a number was read.
          const auto [hex_end, hex_ec] = std::from_chars(hex, hex + 4, code, 16);
          if (hex_ec != std::errc() || hex_end != hex + 4) {
            error = "bad \\u escape";
            return false;
          }
          // The position is just after the u here, so two back is the backslash that starts the
          // escape.
          if (code == 0) return refuse_nul_byte(pos_ - 2);
          pos_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            // Two UTF-8 bytes, the upper bits first: code 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            // Three UTF-8 bytes of 4, 6 and 6 bits: code 0x20AC gives 0xE2 0x82 0xAC.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          error = "unknown escape";
          return false;
      }
    }
    error = "unterminated string";
    return false;
  }

  bool read_int(int& out) {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // At most six digits are taken, so the value always fits an int and the conversion below needs
    // no check. A sign is refused because it is not a digit.
    if (start == pos_ || pos_ - start > 6) {
      error = "expected a whole number at offset " + std::to_string(start);
      return false;
    }
    std::from_chars(text_.data() + start, text_.data() + pos_, out);
    return true;
  }

 private:
  // A NUL byte (raw or escaped) would cut the text of a name or label short: refused.
  bool refuse_nul_byte(std::size_t offset) {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    error = "a NUL byte on line " + std::to_string(line);
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Changes only the fields whose keys appear, so the others keep the defaults of `d`; an empty
// object is accepted. When a key is repeated the later value replaces the earlier one. A comma
// before the closing brace is refused, since a quoted key must follow it.
bool read_variable(JsonCursor& j, VariableDeclaration& d) {
  if (!j.expect('{')) return false;
  if (j.take('}')) return true;
  do {
    std::string key;
    if (!j.read_string(key) || !j.expect(':')) return false;
    if (key == "type") {
      std::string v;
      if (!j.read_string(v)) return false;
      if (v != "numeric" && v != "character") {
        j.error = "type must be \"numeric\" or \"character\"";
        return false;
      }
      // Without this flag a declared type could not be told from the default value of `type`.
      d.has_type = true;
      d.type = v == "numeric" ? ColumnType::kNumeric : ColumnType::kCharacter;
    } else if (key == "length") {
      if (!j.read_int(d.length)) return false;
      if (d.length < 1 || d.length > 32767) {
        j.error = "length must be between 1 and 32767";
        return false;
      }
    } else if (key == "format") {
      std::string v;
      if (!j.read_string(v)) return false;
      if (!parse_format(v, d.format).ok()) {
        j.error = "unknown format " + v;
        return false;
      }
    } else if (key == "label") {
      if (!j.read_string(d.label)) return false;
    } else {
      j.error = "unknown key \"" + key + "\"";
      return false;
    }
  } while (j.take(','));
  return j.expect('}');
}

// Writes what read_string turns back into the same text: quotes, backslashes and control
// characters are escaped.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The escape takes six characters and a terminating NUL, so 8 bytes are enough.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      // Bytes from 0x80 up come here because the test above compares them as unsigned; UTF-8 text
      // is therefore written unchanged.
      out += c;
    }
  }
  out += '"';
}

}  // namespace

DataSetStatus parse_schema_text(std::string_view text, const std::string& display_name, Declarations& out) {
  JsonCursor j(text);
  const auto fail = [&] { return data_set_error(DataSetMessage::kBadSchema, {display_name, j.error}); };
  // Declarations are gathered here and moved to `out` only at the end, so a text that fails
  // anywhere leaves the caller's declarations untouched.
  Declarations result;
  if (!j.expect('{')) return fail();
  if (!j.take('}')) {
    do {
      std::string key;
      if (!j.read_string(key) || !j.expect(':')) return fail();
      if (key != "variables") {
        j.error = "unknown key \"" + key + "\"";
        return fail();
      }
      if (!j.expect('{')) return fail();
      // In a do-while loop, continue goes on to the condition, so a comma after an empty
      // "variables" object is still looked for.
      if (j.take('}')) continue;
      do {
        std::string name;
        if (!j.read_string(name) || !j.expect(':')) return fail();
        if (!is_valid_name(name)) {
          j.error = "variable name \"" + name + "\" is not valid";
          return fail();
        }
        VariableDeclaration d;
        if (!read_variable(j, d)) return fail();
        // Names are stored folded, so two spellings that fold to the same name share one entry,
        // and the later declaration replaces the earlier one as a whole.
        result[fold_name(name)] = d;
      } while (j.take(','));
      if (!j.expect('}')) return fail();
    } while (j.take(','));
    if (!j.expect('}')) return fail();
  }
  if (!j.at_end()) {
    j.error = "text after the end";
    return fail();
  }
  out = std::move(result);
  return {};
}

DataSetStatus read_schema_file(const std::filesystem::path& path, const std::string& display_name,
                               Declarations& out) {
  std::error_code ec;
  // The overload with an error code reports a failed check by returning false instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    out.clear();
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return data_set_error(DataSetMessage::kBadSchema, {display_name, "cannot be opened"});
  std::ostringstream text;
  text << in.rdbuf();
  // The temporary string lives until the call returns, long enough for the cursor that views it.
  return parse_schema_text(text.str(), display_name, out);
}

std::string make_schema_text(const std::vector<Column>& columns) {
  std::string out = "{\"variables\": {";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    // The comma goes before every entry but the first, because the parser refuses one after the
    // last.
    out += i ? ",\n  " : "\n  ";
    append_json_string(out, c.name);
    out += ": {\"type\": ";
    out += c.type == ColumnType::kNumeric ? "\"numeric\"" : "\"character\"";
    // Only character columns get a length; a missing key leaves the default on reading, as it does
    // for format and label below.
    if (c.type == ColumnType::kCharacter) out += ", \"length\": " + std::to_string(c.length);
    if (c.format.kind != FormatKind::kNone) {
      out += ", \"format\": ";
      append_json_string(out, format_text(c.format));
    }
    if (!c.label.empty()) {
      out += ", \"label\": ";
      append_json_string(out, c.label);
    }
    out += "}";
  }
  // Closes both objects. With no columns the text still parses, to an empty set of declarations.
  out += "\n}}\n";
  return out;
}

}  // namespace qor::host::dataset
