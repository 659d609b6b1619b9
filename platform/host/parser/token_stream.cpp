// Token stream with read-ahead (see token_stream.h). Read-ahead tokens carry their scanned
// class (a word is a name); each stays valid until the parser takes or a consume drops it.
#include "token_stream.h"

namespace qor::host {

using namespace qor::abi;

ScannedToken TokenStream::next() {
  if (peeked_.empty()) return scanner_.next();
  ScannedToken t = std::move(peeked_.front().scanned);
  peeked_.pop_front();
  return t;
}

const ParserToken* TokenStream::read_ahead() {
  ScannedToken t = scanner_.next();
  if (t.kind == ScannedToken::kEnd) return nullptr;
  peeked_.push_back({std::move(t), {}});
  Peeked& p = peeked_.back();
  p.token = ParserToken{p.scanned.kind == ScannedToken::kSymbol ? p.scanned.symbol : 0,
                        static_cast<int32_t>(p.scanned.text.size()), p.scanned.text.data(),
                        p.scanned.value, p.scanned.line, p.scanned.column};
  return &p.token;
}

const ParserToken* TokenStream::peek_after(const ParserToken* token) {
  size_t i = 0;
  for (; i < peeked_.size(); ++i)
    if (&peeked_[i].token == token) break;
  size_t want = i < peeked_.size() ? i + 1 : 0;  // a token not read ahead is the look-ahead
  while (peeked_.size() <= want) {
    if (read_ahead() == nullptr) return nullptr;
  }
  return &peeked_[want].token;
}

void TokenStream::consume_peeked() {
  if (!peeked_.empty()) peeked_.pop_front();
}

void TokenStream::skip_statement() {
  while (!peeked_.empty()) {
    bool end = peeked_.front().scanned.kind == ScannedToken::kSymbol && peeked_.front().scanned.symbol == kTokEndStatement;
    peeked_.pop_front();
    if (end) return;
  }
  scanner_.skip_statement();
}

}  // namespace qor::host
