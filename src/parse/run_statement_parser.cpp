// Running the host's statement parser over the step's statements, and the two statement
// hooks: effect-list frames open at the end of the procedure statement and at each MODEL
// and RANDOM statement; CONTRAST, ESTIMATE, TEST and LSMEANS return to the MODEL frame.
#include <cstring>
#include <string>

#include "parse/effects/effect_list_frame.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "parse/grammar/grammar_descriptor.h"
#include "parse/parse_setup.h"
#include "host/message_names.h"

namespace {

using qor::abi::ParseContext;

constexpr int kDefaultNameLength = 20;
// Index of the first statement's option that overrides kDefaultNameLength when given.
constexpr int kNamelenSlot = 12;

// The descriptor of the running parse, whose closures the step's clean-up frees when the
// step ends inside the parser.
qor::abi::GrammarDescriptor* g_descriptor = nullptr;

// The host's routines that the descriptor carries as closures.
void grammar_first_routine() {}
// Neither routine does any work; they exist so that run_statement_parser can fill the descriptor's
// two closure cells.
void grammar_second_routine() {}

ParseBookkeeping* bookkeeping_of(ParseContext* ctx) { return static_cast<ParseBookkeeping*>(ctx->bookkeeping); }

// The keyword of the statement that starts, from the bookkeeping's text holder.
std::string current_keyword(ParseBookkeeping* b) {
  // Each missing link gives an empty keyword. It matches none of the prefixes in begin_statement,
  // which then does nothing for the statement.
  if (b == nullptr || b->text_holder == nullptr) return {};
  auto* record = static_cast<qor::abi::ValueHolderRecord*>(host_value_holder_data(b->text_holder));
  if (record == nullptr || record->data == nullptr) return {};
  return std::string(record->data, static_cast<size_t>(record->length));
}

// The test is case-sensitive, and a text shorter than the prefix does not match: "MO" fails
// against "MODEL", while "MODELS" passes.
bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void release_grammar_closures() {
  // Clearing g_descriptor at the end makes a second call harmless, so the step's clean-up may call
  // this after run_step_parse already has.
  if (g_descriptor == nullptr) return;
  free_module_closure(&g_descriptor->first_routine);
  free_module_closure(&g_descriptor->second_routine);
  g_descriptor = nullptr;
}

void run_statement_parser(qor::abi::GrammarDescriptor* d, qor::abi::ParserHooks* hooks) {
  auto make = [](HostRoutine routine, void** cell) {
    // A cell that already holds a closure is kept.
    if (*cell != nullptr) return;
    if (make_module_closure(routine, cell) != 0) {
      host_issue_message(kParserCatalog, msg::kParserClosureFailed);
      end_step(kStatusAfterError);
    }
  };
  make(reinterpret_cast<HostRoutine>(&grammar_first_routine), &d->first_routine);
  make(reinterpret_cast<HostRoutine>(&grammar_second_routine), &d->second_routine);
  // Must be set before the parser runs, because a hook may end the step from inside it and the
  // clean-up finds the closures only through this pointer.
  g_descriptor = d;
  if (d->text_holder == nullptr) d->text_holder = host_create_value_holder();
  ParseContext* ctx = current_parse_context();
  // Packs two switches into one number: semantic trace alone gives 1, syntax trace alone 2, both
  // 3.
  int trace_level = ctx->trace_semantic + 2 * ctx->trace_syntax;
  host_run_parser(d, ctx, trace_level, hooks, 0, 0);
}

int32_t begin_statement(ParseContext* ctx) {
  // A failure in an earlier statement ends the step here, before another statement is handled.
  if (ctx->parse_status != 0) end_step(kStatusParseFailed);
  ParseBookkeeping* b = bookkeeping_of(ctx);
  std::string keyword = current_keyword(b);
  if (starts_with(keyword, "MODEL")) {
    b->model_frame = open_effect_list_frame(b->name_length_limit, 1);
    // Kept so that a later RANDOM statement looks its variables up in the same data set as MODEL
    // did.
    b->saved_lookup_data_set = ctx->lookup_data_set;
  } else if (starts_with(keyword, "RANDOM")) {
    // A null model_frame means that no MODEL statement has started yet.
    if (b->model_frame == nullptr) {
      host_issue_message(kCatalog, msg::kStatementBeforeModel, keyword.c_str());
      end_step(kStatusParseFailed);
    }
    ctx->lookup_data_set = b->saved_lookup_data_set;
    // Each RANDOM statement gets a new frame of its own, and model_frame keeps pointing at
    // MODEL's.
    mark_random_frame(open_effect_list_frame(b->name_length_limit, 1));
  } else if (starts_with(keyword, "CON") || starts_with(keyword, "EST") || starts_with(keyword, "TEST") ||
             starts_with(keyword, "LSM")) {
    if (b->model_frame == nullptr) {
      host_issue_message(kCatalog, msg::kStatementBeforeModel, keyword.c_str());
      end_step(kStatusParseFailed);
    }
    // These statements open no frame. Switching back matters because a RANDOM statement may have
    // come between them and MODEL.
    ctx->frame = b->model_frame;
  }
  return 0;
}

int32_t open_first_effect_list(ParseContext* ctx) {
  if (ctx->parse_status != 0) end_step(kStatusParseFailed);
  ParseBookkeeping* b = bookkeeping_of(ctx);
  // The hook runs at the end of every statement, and a limit already set shows that the first
  // frame has been opened.
  if (b->name_length_limit != 0) return 0;
  int limit = kDefaultNameLength;
  const qor::abi::StatementNode* proc = ctx->first_statement;
  if (proc != nullptr && proc->options[kNamelenSlot].given) limit = static_cast<int>(proc->options[kNamelenSlot].value);
  b->name_length_limit = limit;
  open_effect_list_frame(limit, 1);
  return 0;
}

void run_step_parse() {
  ParseContext* ctx = current_parse_context();
  qor::abi::GrammarDescriptor* d = build_grammar_descriptor();
  ParseBookkeeping bookkeeping{};
  bookkeeping.text_holder = host_create_value_holder();
  // Until the parser stores a keyword, the holder reads "=", which matches no prefix in
  // begin_statement.
  host_set_value_holder(bookkeeping.text_holder, "=", 1);
  // The parser and the hooks must share one holder, since current_keyword reads it through the
  // bookkeeping record.
  d->text_holder = bookkeeping.text_holder;
  ctx->bookkeeping = &bookkeeping;
  qor::abi::ParserHooks hooks{};
  hooks.begin_statement = &begin_statement;
  hooks.end_statement = &open_first_effect_list;
  run_statement_parser(d, &hooks);
  // The record lives on this function's stack, so the context must not keep its address after the
  // parse.
  ctx->bookkeeping = nullptr;
  // The closures go before the status test, since end_step may leave this function for good.
  release_grammar_closures();
  if (ctx->parse_status != 0) end_step(ctx->parse_status);
}
