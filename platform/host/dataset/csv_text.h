// The text level of the CSV reader: fields of one record at a time, values cut to a declared
// length, and a bound on the records of a text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "dataset/dataset_status.h"

namespace qor::host::dataset {

// Reads fields of one record at a time from the text.
class FieldScanner {
  // The bytes that end an unquoted field (comma, line feed) or make it a fault (quote, NUL).
  static constexpr auto kStopsField = [] {
    std::array<bool, 256> stops{};
    stops[static_cast<unsigned char>(',')] = true;
    stops[static_cast<unsigned char>('\n')] = true;
    stops[static_cast<unsigned char>('"')] = true;
    stops[0] = true;
    return stops;
  }();


 public:
  explicit FieldScanner(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }
  long line() const { return line_; }
  // True when the next field is quoted.
  bool at_quote() const { return pos_ < text_.size() && text_[pos_] == '"'; }
  void set_line(long line) { line_ = line; }

  // Skips empty lines; false at the end of the text.
  bool skip_empty_lines() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '\n') {
        ++pos_;
        ++line_;
      } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++line_;
      } else {
        return true;
      }
    }
    return false;
  }

  // Reads one field into `out` (a view of the text, or of `scratch` for a quoted field with
  // doubled quotes); `last` is set when the field ends its record.
  DataSetMessage next_field(std::string_view& out, std::string& scratch, bool& last) {
    const std::size_t n = text_.size();
    if (pos_ < n && text_[pos_] == '"') {
      ++pos_;
      const std::size_t start = pos_;
      bool doubled = false;
      for (;;) {
        const std::size_t q = text_.find('"', pos_);
        if (q == std::string_view::npos) return DataSetMessage::kUnterminatedQuote;
        for (std::size_t i = pos_; i < q; ++i) {
          if (text_[i] == '\n') ++line_;
          if (text_[i] == '\0') return DataSetMessage::kNulByte;
        }
        if (q + 1 < n && text_[q + 1] == '"') {
          doubled = true;
          pos_ = q + 2;
          continue;
        }
        out = text_.substr(start, q - start);
        pos_ = q + 1;
        break;
      }
      if (doubled) {
        scratch.clear();
        for (std::size_t i = 0; i < out.size(); ++i) {
          scratch += out[i];
          if (out[i] == '"') ++i;
        }
        out = scratch;
      }
      return finish_field(last);
    }
    const std::size_t start = pos_;
    // One test a byte: only the four bytes that end or spoil a field stop the scan.
    while (pos_ < n && !kStopsField[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ < n && text_[pos_] == '"') return DataSetMessage::kQuoteInField;
    if (pos_ < n && text_[pos_] == '\0') return DataSetMessage::kNulByte;
    std::size_t stop = pos_;
    if (stop > start && (pos_ == n || text_[pos_] == '\n') && text_[stop - 1] == '\r') --stop;
    out = text_.substr(start, stop - start);
    return finish_field(last);
  }

 private:
  DataSetMessage finish_field(bool& last) {
    const std::size_t n = text_.size();
    if (pos_ < n && text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
    if (pos_ >= n) {
      last = true;
      return DataSetMessage::kNone;
    }
    if (text_[pos_] == ',') {
      ++pos_;
      last = false;
      return DataSetMessage::kNone;
    }
    if (text_[pos_] == '\n') {
      ++pos_;
      ++line_;
      last = true;
      return DataSetMessage::kNone;
    }
    return DataSetMessage::kQuoteInField;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  long line_ = 1;
};

// `v` cut to at most `length` bytes (a declared length), never inside a UTF-8 character.
inline std::string_view cut_value(std::string_view v, std::size_t length) {
  std::size_t cut = std::min(v.size(), length);
  if (cut < v.size()) {
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  }
  return v.substr(0, cut);
}

// True for the text NA, blanks around it aside: unquoted, R's write.csv's missing text.
inline bool is_na_text(std::string_view v) {
  const std::size_t first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::size_t last = v.find_last_not_of(" \t");
  return v.substr(first, last - first + 1) == "NA";
}

// At most the number of records of `text`: one per line.
std::size_t count_lines(std::string_view text);

}  // namespace qor::host::dataset
