// The statement scanner: turns program text into tokens of the 19 token classes and the
// punctuation of the keyword table, one token at a time, so that scanner modes set by
// semantic actions take effect on the tokens that follow them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor::host {

// A scanned token. Words are returned as names; whether a name is a keyword is the
// parser's decision, made from its state.
struct ScannedToken {
  enum Kind {
    kEnd,         // end of the text
    kError,       // malformed input; `text` holds the message, or the character (below)
    kSymbol,      // a terminal of the keyword table: `symbol` (token class or punctuation)
  } kind = kEnd;
  int symbol = 0;     // terminal symbol number (1-based) for kSymbol
  std::string text;   // as typed (for QS and name literals: the content, quotes removed)
  double value = 0;   // INT, NBR, DATE, TIME, DATETIME, MISSING
  int line = 1;
  int column = 1;
  std::size_t offset = 0;      // of the token's first byte in the text
  bool bad_character = false;  // kError: `text` is a character the language has no use for
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The next token. After a "(" scanned while raw-capture mode is on, the text up to the
  // matching ")" is kept (see take_raw_text) and the next token returned is that ")".
  ScannedToken next();

  // Scanner modes of action kind 30: 18 captures data-set options raw, 118 ends that.
  void set_mode(int mode);
  std::string take_raw_text();

  // Skips to just after the next ";" outside quotes, or to the end of the text.
  void skip_statement();

 private:
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  ScannedToken scan_token();
  void advance();
  void skip_blanks_and_comments();
  ScannedToken scan_number(ScannedToken t);
  ScannedToken scan_word(ScannedToken t);
  ScannedToken scan_quoted(ScannedToken t);
  ScannedToken scan_dot(ScannedToken t);
  bool capture_raw_options(std::string& error);

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  bool raw_mode_ = false;
  bool raw_pending_ = false;  // a "(" was returned in raw mode; capture before the next token
  int last_symbol_ = 0;       // symbol of the last token returned
  std::string raw_text_;
};

// Host missing value of kind byte `kind` (209 ".", 210 "._", 190 ".A" down to 165 ".Z").
double host_missing_of_kind(int kind);

}  // namespace qor::host
