// The parser's token stream: the scanner plus tokens read ahead of the parser's look-ahead
// for the module's effect-list actions (host_next_token, host_consume_token). The parser
// takes read-ahead tokens before it scans new ones.
#pragma once

#include <deque>
#include <string_view>

#include "qor/abi/parser.h"
#include "qor/host/parser/scanner.h"

namespace qor::host {

class TokenStream {
 public:
  explicit TokenStream(std::string_view text) : scanner_(text) {}

  Scanner& scanner() { return scanner_; }
  // The next token for the parser: the first read-ahead token, else a newly scanned one.
  ScannedToken next();
  // The token after `token`: after the parser's look-ahead (any token not read ahead) the
  // first read-ahead token, after a read-ahead token the one that follows it. Null at the
  // end of the text.
  const qor::abi::ParserToken* peek_after(const qor::abi::ParserToken* token);
  // Drops the first read-ahead token.
  void consume_peeked();
  // Skips to just after the next ";" (read-ahead tokens included).
  void skip_statement();

 private:
  struct Peeked {
    ScannedToken scanned;
    qor::abi::ParserToken token;
  };
  const qor::abi::ParserToken* read_ahead();

  Scanner scanner_;
  std::deque<Peeked> peeked_;
};

}  // namespace qor::host
