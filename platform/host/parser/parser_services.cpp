// The host operations of the statement parser: running the parser over the current step's
// statements (host_run_parser), text holders, list items, tokens for the module's effect
// actions, and the parser settings of the supervisor vector. Messages go through the host
// catalog (176), traces to the log.
#include <cstring>
#include <deque>
#include <ostream>

#include "../core/runtime_internal.h"
#include "csv_header_data_sets.h"
#include "qor/abi/parser.h"
#include "qor/host/dataset_service.h"
#include "qor/host/parser/parser_service.h"
#include "qor/host/parser/statement_parser.h"
#include "token_stream.h"

namespace qor::host {
namespace {

using namespace qor::abi;

const ParserDataSetAccess* g_access = nullptr;
std::ostream* g_dump = nullptr;

const ParserDataSetAccess& access() { return g_access ? *g_access : csv_header_data_set_access(); }

// The parser's view of the host: data sets through the installed access, messages through
// the catalog, trace lines to the log.
class RuntimeParserHost : public ParserHost {
 public:
  explicit RuntimeParserHost(HostRuntime& rt) : rt_(rt) {}
  void* open_data_set(const std::string& name, const std::string& options, int direction) override {
    const size_t before = message_count();
    void* data_set = access().open(&rt_, name, options, direction);
    open_failure_explained_ = data_set == nullptr && error_since(before);
    if (data_set != nullptr && direction == 1 && rt_.step_data_set.empty()) rt_.step_data_set = name;
    return data_set;
  }
  void* default_data_set(int direction) override { return access().default_data_set(&rt_, direction); }
  int variable_count(void* ds) override { return access().variable_count(ds); }
  std::string variable_name(void* ds, int i) override { return access().variable_name(ds, i); }
  bool open_failure_explained() const override { return open_failure_explained_; }
  bool variable_is_numeric(void* ds, int i) override { return access().variable_is_numeric(ds, i); }
  void write_log(const std::string& line) override {
    std::lock_guard<std::mutex> lock(rt_.messages_mutex);
    *rt_.log << "TRACE: " << line << '\n';
  }
  void issue_message(int number, const std::vector<std::string>& args) override {
    const char* a[6] = {"", "", "", "", "", ""};
    for (size_t i = 0; i < args.size() && i < 6; ++i) a[i] = args[i].c_str();
    issue_host_message(rt_, 176, number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  void reading_statement(const std::string& keyword, int index) override {
    const HostStep* step = host_current_step(&rt_);
    rt_.reading_keyword = index < 0 ? std::string() : keyword;
    rt_.reading_line = step != nullptr && index >= 0 && static_cast<size_t>(index) < step->statement_lines.size()
                           ? step->statement_lines[static_cast<size_t>(index)]
                           : 0;
    if (index >= 0) rt_.step_statements.emplace_back(keyword, rt_.reading_line);
  }
  bool statement_start(int index, int* line, int* column) override {
    const HostStep* step = host_current_step(&rt_);
    if (step == nullptr || index < 0 || static_cast<size_t>(index) >= step->statement_starts.size()) return false;
    *line = step->statement_starts[static_cast<size_t>(index)].first;
    *column = step->statement_starts[static_cast<size_t>(index)].second;
    return *line > 0 && *column > 0;
  }

 private:
  size_t message_count() const {
    std::lock_guard<std::mutex> lock(rt_.messages_mutex);
    return rt_.messages.size();
  }
  bool error_since(size_t first) const {
    std::lock_guard<std::mutex> lock(rt_.messages_mutex);
    for (size_t i = first; i < rt_.messages.size(); ++i) {
      if (rt_.messages[i].severity == "ERROR") return true;
    }
    return false;
  }

  HostRuntime& rt_;
  bool open_failure_explained_ = false;
};

// Clears the statement being read when the parse ends, also when a message ended the step.
struct ReadingStatementScope {
  RuntimeParserHost& host;
  ~ReadingStatementScope() { host.reading_statement(std::string(), -1); }
};

// The arena of the step being parsed; replaced at the next parse (statement records must
// outlive the parser call for the statement readers).
ParseArena* g_arena = nullptr;

constexpr int kDataErrorStatus = 1008;

// The BY statement orders the procedure's input data set into groups; data out of that order
// is a data error of the step (the data-set service has issued the message).
void apply_by_order(const ParseContext& ctx, const ParseOutcome& outcome) {
  if (ctx.parse_status != 0 || outcome.by_variables.empty() || ctx.lookup_data_set == nullptr) return;
  std::vector<HostByNumber> by;
  for (const ByVariable& v : outcome.by_variables) by.push_back({v.number, v.descending});
  if (!host_set_by_numbers(ctx.lookup_data_set, by, outcome.by_notsorted)) host_end_step(kDataErrorStatus);
}

void run_parser(void* descriptor, void* context, int32_t trace_level, void* hooks, int64_t, int64_t) {
  HostRuntime& rt = host_runtime();
  const HostStep* step = host_current_step(&rt);
  if (descriptor == nullptr || context == nullptr || step == nullptr) return;
  delete g_arena;
  g_arena = new ParseArena();
  auto* ctx = static_cast<ParseContext*>(context);
  RuntimeParserHost host(rt);
  ReadingStatementScope reading{host};
  std::string text = step->procedure + " " + step->text;
  ParseOutcome outcome;
  try {
    parse_step_statements(*static_cast<GrammarDescriptor*>(descriptor), *ctx, trace_level,
                          static_cast<ParserHooks*>(hooks), text, host, *g_arena, outcome);
  } catch (const HostStepEnd&) {  // a statement hook ended the step
    if (g_dump != nullptr) dump_statements(*g_dump, *ctx, outcome, host, ctx->lookup_data_set);
    throw;
  }
  apply_by_order(*ctx, outcome);
  if (g_dump != nullptr) {
    dump_statements(*g_dump, *ctx, outcome, host, ctx->lookup_data_set);
    g_dump->flush();
    int status = ctx->parse_status;
    if (status > rt.step_status) rt.step_status = status;
    run_step_cleanups(&rt);
    throw HostStepEnd{status};
  }
}

// Text holders live for their step: the holders of earlier steps are freed when a later
// step creates its first one.
struct TextHolder {
  ValueHolderRecord record{};  // first, so the holder's address is its record's
  std::string text;
};
std::deque<TextHolder> g_holders;
const HostStep* g_holder_step = nullptr;

void* create_value_holder() {
  const HostStep* step = host_current_step(&host_runtime());
  if (step != g_holder_step) {
    g_holders.clear();
    g_holder_step = step;
  }
  return &g_holders.emplace_back().record;
}

void set_value_holder(void* holder, const char* text, int64_t length) {
  auto* h = reinterpret_cast<TextHolder*>(holder);
  if (h == nullptr) return;
  h->text.assign(text ? text : "", text ? static_cast<size_t>(length) : 0);
  h->record.data = h->text.c_str();
  h->record.length = static_cast<int32_t>(h->text.size());
}

void* value_holder_data(void* holder) { return holder; }

const char* list_item(const void* slot, int32_t index, int32_t* length) {
  int n = 0;
  const char* t = list_item_text(static_cast<const OptionSlot*>(slot), index, &n);
  if (length) *length = n;
  return t;
}

void token_number(const void* token, double* value) {
  if (token && value) *value = static_cast<const ParserToken*>(token)->value;
}

// Copies the token's text into a 33-byte buffer; -1 when it does not fit.
int32_t token_text(const void* token, char* buffer, int32_t capacity, int32_t) {
  const auto* t = static_cast<const ParserToken*>(token);
  if (!t || !buffer || capacity <= 0) return -1;
  if (t->length >= capacity) {
    std::memcpy(buffer, t->text, static_cast<size_t>(capacity - 1));
    buffer[capacity - 1] = '\0';
    return -1;
  }
  std::memcpy(buffer, t->text, static_cast<size_t>(t->length));
  buffer[t->length] = '\0';
  return t->length;
}

// Growable lists are OptionSlot records: element count at +8, elements at +16, capacity
// (int32) at +4. Elements live in the main allocator, so the list's owner frees them with
// host_free when the capacity is above 0. Returns the new element's index; -1 for a bad
// request, -2 when memory runs out.
int32_t list_append(void* list, int32_t element_size) {
  constexpr int64_t kZeroed = 0x2006;
  auto* s = static_cast<OptionSlot*>(list);
  if (s == nullptr || element_size <= 0 || element_size > 64 || s->count < 0) return -1;
  int32_t capacity;
  std::memcpy(&capacity, s->reserved + 3, sizeof capacity);
  if (s->count >= capacity) {
    int64_t next = capacity > 0 ? 2 * static_cast<int64_t>(capacity) : 16;
    if (next < s->count + 1) next = 2 * static_cast<int64_t>(s->count) + 1;
    if (next > 0x7fffffff) return -2;
    HostAllocator* a = host_runtime().interface.main_allocator;
    void* block = a->allocate(a, next * element_size, kZeroed);
    if (block == nullptr) return -2;
    if (s->items != nullptr && s->count > 0)
      std::memcpy(block, s->items, static_cast<size_t>(s->count) * static_cast<size_t>(element_size));
    if (s->items != nullptr && capacity > 0) a->free(a, s->items, -1, 4);
    s->items = block;
    capacity = static_cast<int32_t>(next);
    std::memcpy(s->reserved + 3, &capacity, sizeof capacity);
  }
  return s->count++;
}

// The effect-list routine receives the token stream as its parser argument.
const void* next_token(void* stream, const void* token, void*) {
  if (stream == nullptr) return nullptr;
  return static_cast<TokenStream*>(stream)->peek_after(static_cast<const ParserToken*>(token));
}

void consume_token(void* stream) {
  if (stream != nullptr) static_cast<TokenStream*>(stream)->consume_peeked();
}

void parser_setting(int32_t, int32_t) {}
void attach_parse_context(void*, HostProcedureContext*) {}
void parser_query(void*, int64_t* setting) {
  if (setting) *setting = 0;
}
int64_t parse_env(int32_t) { return 0; }

void install_parser_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_run_parser>(rt, &run_parser);
  host_register_op<op::host_create_value_holder>(rt, &create_value_holder);
  host_register_op<op::host_set_value_holder>(rt, &set_value_holder);
  host_register_op<op::host_value_holder_data>(rt, &value_holder_data);
  host_register_op<op::host_list_item>(rt, &list_item);
  host_register_op<op::host_token_number>(rt, &token_number);
  host_register_op<op::host_token_text>(rt, &token_text);
  host_register_op<op::host_list_append>(rt, &list_append);
  host_register_op<op::host_next_token>(rt, &next_token);
  host_register_op<op::host_consume_token>(rt, &consume_token);
  host_register_op<op::host_parser_setting>(rt, &parser_setting);
  host_register_op<op::host_attach_parse_context>(rt, &attach_parse_context);
  host_register_op<op::host_parser_query>(rt, &parser_query);
  host_register_op<op::host_parse_env_first>(rt, &parse_env);
  host_register_op<op::host_parse_env_second>(rt, &parse_env);
  host_register_op<op::host_parse_env_third>(rt, &parse_env);
}

QOR_HOST_SERVICES(install_parser_services);

}  // namespace

void host_set_parser_data_set_access(const ParserDataSetAccess* a) { g_access = a; }
const ParserDataSetAccess& host_parser_data_set_access() { return access(); }
void host_set_statement_dump(std::ostream* out) { g_dump = out; }

}  // namespace qor::host
