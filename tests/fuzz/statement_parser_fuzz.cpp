// Fuzz target: random statement text through the host parser with the module's grammar,
// a small in-memory data set and an effect-list routine that reads ahead. Any crash, hang, leak or
// sanitizer report is a fault; every statement list it leaves is walked and dumped.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "parse/grammar/grammar_descriptor.h"
#include "qor/abi/parser.h"
#include "qor/host/parser/statement_parser.h"
#include "token_stream.h"

namespace {

class FuzzHost : public qor::host::ParserHost {
 public:
  void* open_data_set(const std::string& name, const std::string&, int direction) override {
    return name.size() < 40 ? &tag_ : (direction == 2 ? &tag_ : nullptr);
  }
  void* default_data_set(int) override { return &tag_; }
  int variable_count(void*) override { return 6; }
  std::string variable_name(void*, int i) override {
    static const char* const kNames[] = {"y", "a", "b", "x1", "x2", "s"};
    return kNames[i];
  }
  bool variable_is_numeric(void*, int i) override { return i != 2; }
  void write_log(const std::string&) override {}

 private:
  int tag_ = 0;
};

// Reads the token's text and, at crossing variables, looks ahead the way the module's
// effect actions do (dropping a ";" that follows, as they do).
void read_effect_token(void* parser, const qor::abi::ParserToken* token, const qor::abi::ParserActionRecord* action) {
  volatile char sink = 0;
  for (int i = 0; i < token->length; ++i) sink = static_cast<char>(sink ^ token->text[i]);
  if (action->number != 1) return;
  auto* stream = static_cast<qor::host::TokenStream*>(parser);
  const qor::abi::ParserToken* next = stream->peek_after(token);
  if (next != nullptr && next->length > 0 && next->text[0] == ';') {
    stream->consume_peeked();
    next = stream->peek_after(token);
  }
  if (next != nullptr) stream->peek_after(next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qor::abi::GrammarDescriptor descriptor = [] {
    qor::abi::GrammarDescriptor d;
    fill_grammar_descriptor(d);
    return d;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  qor::abi::ParseContext context{};
  context.effect_routine = &read_effect_token;
  qor::host::ParseArena arena;
  qor::host::ParseOutcome outcome;
  FuzzHost host;
  qor::host::parse_step_statements(descriptor, context, size % 4, nullptr, text, host, arena, outcome);
  std::ostringstream dump;
  qor::host::dump_statements(dump, context, outcome, host, context.lookup_data_set);
  return 0;
}
